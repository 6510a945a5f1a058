#pragma once

#include <benchmark/benchmark.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QtGlobal>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace BenchSupport {

// The engine's trace is off, as in both programs without --verbose; other debug messages are
// dropped too, and warnings and worse go to standard error.
inline void dropDebugMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}

// A field of /proc/self/status in kB ("VmHWM:", "VmRSS:"); -1 when it cannot be read.
inline qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// CPU time, user and system, of the process (RUSAGE_SELF) or the calling thread (RUSAGE_THREAD),
// in ms.
inline double rusageCpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

inline std::set<QString> threadIds()
{
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::set<QString>(ids.begin(), ids.end());
}

// Nanoseconds each thread has run, from the scheduler's own accounting.
inline std::map<QString, qint64> threadCpuNs()
{
    std::map<QString, qint64> cpu;
    for (const QString &id : threadIds()) {
        QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(id));
        if (file.open(QIODevice::ReadOnly))
            cpu[id] = file.readAll().split(' ').value(0).toLongLong();
    }
    return cpu;
}

// The CPU time threads ran between two readings, in ms: those in the set, or all others.
inline double cpuMsBetween(const std::map<QString, qint64> &before, const std::map<QString, qint64> &after,
                           const std::set<QString> &threads, bool inSet)
{
    qint64 ns = 0;
    for (const auto &[id, total] : after) {
        if (threads.count(id) != (inSet ? 1u : 0u))
            continue;
        const auto was = before.find(id);
        ns += total - (was == before.end() ? 0 : was->second);
    }
    return double(ns) / 1e6;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double largest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Runs the event loop until done() holds, looked at whenever sender emits check, or until
// timeoutMs have passed; false on time-out. No timer of its own ticks meanwhile.
template<typename Sender, typename Signal>
bool runUntil(const std::function<bool()> &done, const Sender *sender, Signal check, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    bool timedOut = false;
    // Connected after the receivers that decide done(), so it looks after they have run.
    QObject::connect(sender, check, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    return !timedOut && done();
}

} // namespace BenchSupport

// The benchmark library takes its own options first; the application object gets the rest.
#define KT_BENCHMARK_MAIN(Application)                                                                           \
    int main(int argc, char *argv[])                                                                             \
    {                                                                                                            \
        benchmark::Initialize(&argc, argv);                                                                      \
        Application app(argc, argv);                                                                             \
        BenchSupport::dropDebugMessages();                                                                       \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                                  \
            return 1;                                                                                            \
        benchmark::RunSpecifiedBenchmarks();                                                                     \
        benchmark::Shutdown();                                                                                   \
        return 0;                                                                                                \
    }
