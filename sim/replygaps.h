#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

// The host's own time per block: from a reply reaching the host until the next block request
// leaves it. The simulated driver feeds it when the reply goes to the receive observer and when
// the request reaches Write; the USB testbed when the reply's IN transfer is reaped and the
// request's OUT transfer submitted. Callable from any thread.
class ReplyGaps
{
public:
    void replyReached();
    // Takes the request's bytes as written; only block requests are measured.
    void requestSubmitted(const std::uint8_t *bytes, std::size_t length);

    struct Summary
    {
        int count = 0;
        double medianUs = 0;
        double maxUs = 0;
    };
    Summary summary() const;

    using Clock = std::chrono::steady_clock;
    struct Gap
    {
        Clock::time_point reply;
        Clock::time_point request;
    };
    // Every gap measured so far, in order.
    std::vector<Gap> gaps() const;

    // A bulk dump whose payload starts with the block type.
    static bool isBlockRequest(const std::uint8_t *bytes, std::size_t length);

private:
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_lastReply; // since the last request
    std::vector<Gap> m_gaps;
};
