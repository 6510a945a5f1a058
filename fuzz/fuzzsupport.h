#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A property that every input must keep. The line goes to stderr first, since the trap itself
// only tells libFuzzer that the input failed.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

namespace FuzzSupport {

// The receive path traces every message with qDebug; at fuzzing speed that is all the run would do.
inline void silenceQtMessages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// Block sizes drawn from one seed byte, so that the fuzzer chooses where a stream is cut as it
// chooses the bytes: sizes from 0 (an empty block) to a limit the seed also picks, small or large.
class Cuts
{
public:
    explicit Cuts(std::uint8_t seed)
        : m_state(0x9E3779B9u ^ (std::uint32_t(seed) * 0x01000193u))
        , m_limit((seed & 0x20 ? 64 : 1) * (1 + (seed & 0x1F)))
    {
    }

    std::size_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state % (m_limit + 1);
    }

private:
    std::uint32_t m_state;
    std::size_t m_limit;
};

} // namespace FuzzSupport
