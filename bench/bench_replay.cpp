// A replay log of three million lines loaded and read to its end as a replay plays it, against
// reading its lines alone; with the memory it takes.
#include "benchsupport.h"

#include "replay/replaysession.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLines = 3000000;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Many sessions in one: a versions request, its reply and a note, in turns, as a recording's
// identification and its notes are.
bool writeLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < kLines; ++i) {
        QByteArray line = QByteArray::number(i);
        switch (i % 3) {
        case 0:
            line += " H>D F0 43 30 3E 14 00 70 02 F7\n";
            break;
        case 1:
            line += " D>H F0 43 10 3E 14 00 70 02 00 42 4F 4F 54 00 00 00 00 56 31 2E 30 30 00 00 00 F7\n";
            break;
        default:
            line += " -- a read failed with 3 bytes\n";
            break;
        }
        if (file.write(line) != line.size())
            return false;
    }
    return true;
}

// The floor: every line read into one buffer, nothing parsed.
qint64 readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QByteArray buffer(ReplaySession::kMaxLineLength + 2, Qt::Uninitialized);
    qint64 lines = 0;
    while (file.readLine(buffer.data(), buffer.size()) > 0)
        ++lines;
    return lines;
}

// The peak resident memory is counted from here (Linux 4.0 and later).
bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

void replayLogLoad(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.log"));
    if (!dir.isValid() || !writeLog(path)) {
        state.SkipWithError("the log cannot be written");
        return;
    }
    double loadSeconds = 0;
    double readSeconds = 0;
    double floorSeconds = 0;
    qint64 growthKb = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const qint64 lines = readLines(path);
        const Clock::time_point t1 = Clock::now();
        const qint64 rssBefore = BenchSupport::statusKb("VmRSS:");
        const bool peakReset = resetPeakMemory();
        ReplaySession session;
        QString error;
        const bool loaded = session.load(path, &error);
        const Clock::time_point t2 = Clock::now();
        qint64 steps = 0;
        ReplayStep step;
        while (session.next(&step))
            ++steps;
        const Clock::time_point t3 = Clock::now();
        if (lines != kLines || !loaded || steps != kLines / 3 * 2 || !peakReset) {
            state.SkipWithError(loaded ? "the log was not read whole" : qPrintable(error));
            break;
        }
        growthKb = std::max(growthKb, BenchSupport::statusKb("VmHWM:") - rssBefore);
        floorSeconds += secondsBetween(t0, t1);
        loadSeconds += secondsBetween(t1, t2);
        readSeconds += secondsBetween(t2, t3);
        state.SetIterationTime(secondsBetween(t1, t3));
    }
    if (state.iterations() == 0 || floorSeconds <= 0)
        return;
    const auto average = [&](double seconds) { return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations); };
    state.counters["load_ms"] = average(loadSeconds);
    state.counters["played_ms"] = average(readSeconds);
    state.counters["lines_only_ms"] = average(floorSeconds);
    state.counters["ratio"] = (loadSeconds + readSeconds) / floorSeconds;
    state.counters["peak_growth_kb"] = double(growthKb);
    state.counters["file_mb"] = double(QFile(path).size()) / 1e6;
}
BENCHMARK(replayLogLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->ComputeStatistics("max", BenchSupport::largest);

} // namespace

KT_BENCHMARK_MAIN(QCoreApplication)
