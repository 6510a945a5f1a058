#pragma once

#include "messages/bytevector.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

// The host's own time per block: from a reply reaching the host (its IN transfer reaped) until the
// next block request leaves it (its OUT transfer submitted). Fed from umockdev's worker thread.
class ReplyGaps
{
public:
    void replyReaped();
    // Takes the request's bytes as written; only block requests are measured.
    void requestSubmitted(const ByteVector &bytes);

    struct Summary
    {
        int count = 0;
        double medianUs = 0;
        double maxUs = 0;
    };
    Summary summary() const;

    // A bulk dump whose payload starts with the block type.
    static bool isBlockRequest(const ByteVector &bytes);

private:
    using Clock = std::chrono::steady_clock;

    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_lastReply; // since the last request
    std::vector<double> m_gapsUs;
};
