/*
 * Measures how long the host takes from a reply to the block request that follows. Every request
 * clears the stored reply time, so a block request counts only if it is the first request after a
 * reply. One mutex guards the reply time and the gaps.
 */
#include "replygaps.h"

#include <algorithm>

void ReplyGaps::replyReaped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastReply = Clock::now();
}

void ReplyGaps::requestSubmitted(const ByteVector &bytes)
{
    // Taken before locking, so a wait for the mutex adds nothing to the gap.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lastReply && isBlockRequest(bytes))
        m_gapsUs.push_back(std::chrono::duration<double, std::micro>(now - *m_lastReply).count());
    m_lastReply.reset();
}

ReplyGaps::Summary ReplyGaps::summary() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Summary summary;
    if (m_gapsUs.empty())
        return summary;
    std::vector<double> sorted = m_gapsUs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    summary.count = int(n);
    // Gaps of 10, 20, 40 and 80 give (20 + 40) / 2 = 30.
    summary.medianUs = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    summary.maxUs = sorted.back();
    return summary;
}

bool ReplyGaps::isBlockRequest(const ByteVector &bytes)
{
    // F0 43 0n 3E count count 14 00 70, then the payload's type: 05 for a block.
    return bytes.size() > 10 && bytes[0] == 0xF0 && bytes[3] == 0x3E && bytes[6] == 0x14 && bytes[9] == 0x05;
}
