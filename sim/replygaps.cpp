/*
 * Measures the time from a reply to the block request that follows it. replyReached() stores the
 * time, and requestSubmitted() turns it into a gap and clears it.
 */
#include "replygaps.h"

#include <algorithm>

void ReplyGaps::replyReached()
{
    // Read before the lock, so that waiting for the mutex does not shift the time.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastReply = now;
}

void ReplyGaps::requestSubmitted(const std::uint8_t *bytes, std::size_t length)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lastReply && isBlockRequest(bytes, length))
        m_gaps.push_back({*m_lastReply, now});
    // Cleared by every request: after another kind of request, or a second block without a new
    // reply, no gap is recorded.
    m_lastReply.reset();
}

ReplyGaps::Summary ReplyGaps::summary() const
{
    std::vector<double> sorted;
    for (const Gap &gap : gaps())
        sorted.push_back(std::chrono::duration<double, std::micro>(gap.request - gap.reply).count());
    Summary summary;
    if (sorted.empty())
        return summary;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    summary.count = int(n);
    // Gaps of 100, 200 and 400 give 200; with 800 added, (200 + 400) / 2 = 300.
    summary.medianUs = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    summary.maxUs = sorted.back();
    return summary;
}

std::vector<ReplyGaps::Gap> ReplyGaps::gaps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gaps;
}

bool ReplyGaps::isBlockRequest(const std::uint8_t *bytes, std::size_t length)
{
    // F0 43 0n 3E count count 14 00 70, then the payload's type: 05 for a block.
    return bytes && length > 10 && bytes[0] == 0xF0 && bytes[3] == 0x3E && bytes[6] == 0x14 && bytes[9] == 0x05;
}
