// The transfer as the host drives it: its round trip per block against the simulated device,
// the transfer phase of the embedded image, the round trip over emulated USB, and what one
// hand-off of each kind on the reply's way costs.
#include "benchsupport.h"
#include "handoffchain.h"

#include "tests/engine/updaterun.h"

#include "transportkit/devicelog.h"
#include "workers/intervalthread.h"
#include "sim/replygaps.h"
#include "sim/simdevice.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 208;
// Far beyond a whole update at the run's time scale, and one at scale 1 over emulated USB.
constexpr int kRunTimeoutMs = 60000;
constexpr int kUsbTimeoutMs = 120000;
// The baseline's round trip: the caller stands for the out worker, then come the device's worker,
// the driver's delivery thread, the receive worker and the GUI thread; five hand-offs.
constexpr int kDeviceWorker = 0;
constexpr int kDeliveryWorker = 1;
constexpr int kRoundTripWorkers = 4;
// The baseline is replayed this often after each update, its median taken.
constexpr int kReplayRounds = 5;

// The simulated device with the given flash times and a short restart; the engine's guards and
// polls run at a tenth, which the transfer never waits for.
SimConfig device(int eraseMs, int programMs)
{
    SimConfig config = fastDevice();
    config.eraseMs = eraseMs;
    config.programMs = programMs;
    return config;
}

struct UpdateResult
{
    QString failure; // empty when the update completed with the image in flash
    ReplyGaps::Summary gaps;
    // The medians of the gap's parts: the reply on its way to the engine's report on the GUI
    // thread, from there to the next request, and from the request to the port's Write.
    double toGuiUs = 0;
    double guiUs = 0;
    double toWriteUs = 0;
    double transferMs = 0;
    double transferCpuMs = 0; // of every thread in the process
    double simulatorCpuMs = 0; // of the simulated driver's threads among them
    double guiCpuMs = 0;       // of the GUI thread
    std::vector<ByteVector> requests; // every message the device received, in order
};

// Cuts each gap at the last report and the block request made on the GUI thread within it.
void splitGaps(const std::vector<ReplyGaps::Gap> &gaps, const std::vector<Clock::time_point> &reports,
               const std::vector<Clock::time_point> &blockRequests, UpdateResult *result)
{
    std::vector<double> toGui;
    std::vector<double> gui;
    std::vector<double> toWrite;
    const auto us = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::micro>(to - from).count();
    };
    for (const ReplyGaps::Gap &gap : gaps) {
        const auto report = std::upper_bound(reports.begin(), reports.end(), gap.request);
        const auto request = std::upper_bound(blockRequests.begin(), blockRequests.end(), gap.request);
        if (report == reports.begin() || request == blockRequests.begin())
            continue;
        const Clock::time_point reported = *std::prev(report);
        const Clock::time_point requested = *std::prev(request);
        if (reported < gap.reply || requested < reported)
            continue;
        toGui.push_back(us(gap.reply, reported));
        gui.push_back(us(reported, requested));
        toWrite.push_back(us(requested, gap.request));
    }
    result->toGuiUs = BenchSupport::median(toGui);
    result->guiUs = BenchSupport::median(gui);
    result->toWriteUs = BenchSupport::median(toWrite);
}

std::vector<ByteVector> requestsIn(const DeviceLog &log)
{
    std::vector<ByteVector> requests;
    for (const std::string &line : log.lines()) {
        const std::size_t at = line.find(" H>D ");
        if (at == std::string::npos)
            continue;
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(line.substr(at + 5)));
        requests.emplace_back(bytes.begin(), bytes.end());
    }
    return requests;
}

// A whole update through the real port layer and its threads, as tests/engine runs it.
UpdateResult runUpdate(SimConfig config)
{
    UpdateResult result;
    UpdateFile image;
    if (!image.load(kEmbeddedImage)) {
        result.failure = QStringLiteral("the embedded image does not load");
        return result;
    }
    ReplyGaps gaps;
    config.replyGaps = &gaps;
    // The simulator's own threads are told apart by when they start.
    const std::set<QString> before = BenchSupport::threadIds();
    SimDriver driver(config);
    driver.install();
    std::set<QString> simulatorThreads;
    for (const QString &id : BenchSupport::threadIds()) {
        if (!before.count(id))
            simulatorThreads.insert(id);
    }
    {
        UpdateRun run(kTimeScale);
        Clock::time_point transferStart;
        Clock::time_point transferEnd;
        double cpuStartMs = 0;
        double cpuEndMs = 0;
        std::map<QString, qint64> threadsStart;
        std::map<QString, qint64> threadsEnd;
        std::vector<Clock::time_point> reports;
        std::vector<Clock::time_point> blockRequests;
        reports.reserve(1024);
        blockRequests.reserve(1024);
        QObject::connect(&run.engine, &CommandManager::commandRequest, &run, [&](int cmd) {
            const Clock::time_point now = Clock::now();
            if (cmd == eCmd_CompoundMetaDataTransmit) {
                // Read first, so that the reading does not count as transfer time.
                threadsStart = BenchSupport::threadCpuNs();
                cpuStartMs = BenchSupport::rusageCpuMs(RUSAGE_SELF);
                transferStart = Clock::now();
            } else if (cmd == eCmd_UpdateDataTransmit) {
                blockRequests.push_back(now);
            }
        });
        // After the fixture's own receiver, which on the checksum has already sent the restart
        // request: a few microseconds late there.
        QObject::connect(&run.engine, &CommandManager::commandDone, &run, [&](bool error, int reqId, int *) {
            const Clock::time_point now = Clock::now();
            reports.push_back(now);
            if (!error && reqId == eCmd_ChecksumNotify) {
                transferEnd = now;
                cpuEndMs = BenchSupport::rusageCpuMs(RUSAGE_SELF);
                threadsEnd = BenchSupport::threadCpuNs();
            }
        });
        run.start();
        const bool ended = BenchSupport::runUntil([&run] { return run.finished; }, &run.engine,
                                                  &CommandManager::commandDone, kRunTimeoutMs);
        if (!ended)
            result.failure = QStringLiteral("the update did not end within %1 ms").arg(kRunTimeoutMs);
        else if (run.failedCommand != 0)
            result.failure = QStringLiteral("the update failed at command %1").arg(run.failedCommand);
        else if (run.progress.value(run.progress.size() - 1) != kBlocks)
            result.failure = QStringLiteral("the progress ended at %1 blocks").arg(run.progress.value(run.progress.size() - 1));
        else if (firstSectorNotInFlash(driver, image) != -1)
            result.failure = QStringLiteral("sector 0x%1 is not in flash").arg(firstSectorNotInFlash(driver, image), 0, 16);
        result.transferMs = std::chrono::duration<double, std::milli>(transferEnd - transferStart).count();
        result.transferCpuMs = cpuEndMs - cpuStartMs;
        result.simulatorCpuMs = BenchSupport::cpuMsBetween(threadsStart, threadsEnd, simulatorThreads, true);
        result.guiCpuMs = BenchSupport::cpuMsBetween(threadsStart, threadsEnd,
                                                     {QString::number(QCoreApplication::applicationPid())}, true);
        splitGaps(gaps.gaps(), reports, blockRequests, &result);
    }
    result.gaps = gaps.summary();
    if (result.failure.isEmpty() && result.gaps.count != kBlocks)
        result.failure = QStringLiteral("%1 block gaps measured, not %2").arg(result.gaps.count).arg(kBlocks);
    result.requests = requestsIn(driver.log());
    driver.uninstall();
    return result;
}

struct Replay
{
    QString failure;
    double ms = 0;         // the transfer's round trips on plain queues, the median of the rounds
    double cpuMs = 0;      // of every thread in the process meanwhile, the median of the rounds
    double deviceMs = 0;   // the flash times the device asked for, on top
    double blockGapUs = 0; // from the delivery thread's taking a reply to the next block request
    int requests = 0;
};

// The transfer's own requests again, each on a round trip over plain queues with the same five
// hand-offs as the port's (out worker, the device's worker, the driver's delivery thread, receive
// worker, GUI thread, out worker), to a simulated device that does the same work: everything but
// the host's own. Its block gaps are the reply's last three hand-offs, as ReplyGaps measures them.
Replay replayTransfer(SimConfig config, const std::vector<ByteVector> &requests, const UpdateFile &image)
{
    Replay replay;
    config.replyGaps = nullptr;
    // The transfer runs from the compound meta data to the last checksum; the device counts them.
    std::size_t first = requests.size();
    std::size_t last = 0;
    {
        SimDevice scout(config);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const int compounds = scout.requestCount(eCmd_CompoundMetaDataTransmit);
            const int checksums = scout.requestCount(eCmd_ChecksumNotify);
            scout.receiveBytes(requests[i].data(), requests[i].size());
            if (compounds == 0 && scout.requestCount(eCmd_CompoundMetaDataTransmit) == 1)
                first = i;
            if (scout.requestCount(eCmd_ChecksumNotify) > checksums)
                last = i;
        }
    }
    if (first > last || last >= requests.size()) {
        replay.failure = QStringLiteral("no transfer among the %1 requests").arg(requests.size());
        return replay;
    }
    replay.requests = int(last - first + 1);

    std::vector<double> roundsMs;
    std::vector<double> roundsCpuMs;
    std::vector<double> blockGapsUs;
    for (int round = 0; round < kReplayRounds; ++round) {
        DeviceLog log;
        SimDevice device(config, &log);
        for (std::size_t i = 0; i < first; ++i)
            device.receiveBytes(requests[i].data(), requests[i].size());
        double deviceMs = 0;
        HandOffChain chain(kRoundTripWorkers, [&](int worker, HandOffChain::Item &item) {
            if (worker != kDeviceWorker)
                return;
            ByteVector replies;
            for (const SimEvent &event : device.receiveBytes(item.bytes.data(), item.bytes.size())) {
                if (event.kind != SimEvent::Reply)
                    continue;
                log.deviceToHost(event.message);
                deviceMs += event.delayMs;
                replies.insert(replies.end(), event.message.begin(), event.message.end());
            }
            item.bytes = std::move(replies);
        });
        HandOffChain::Item previous;
        bool unanswered = false;
        const double cpuStartMs = BenchSupport::rusageCpuMs(RUSAGE_SELF);
        const Clock::time_point start = Clock::now();
        for (std::size_t i = first; i <= last; ++i) {
            HandOffChain::Item item;
            item.bytes = requests[i];
            HandOffChain::Item back = chain.trip(std::move(item));
            unanswered = unanswered || back.bytes.empty();
            if (i > first && ReplyGaps::isBlockRequest(requests[i].data(), requests[i].size()))
                blockGapsUs.push_back(std::chrono::duration<double, std::micro>(
                        previous.back - previous.taken[kDeliveryWorker]).count());
            previous = std::move(back);
        }
        roundsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        roundsCpuMs.push_back(BenchSupport::rusageCpuMs(RUSAGE_SELF) - cpuStartMs);
        replay.deviceMs = deviceMs;
        if (unanswered)
            replay.failure = QStringLiteral("a request of the replay went unanswered");
        for (const UFAreaData *area : image.data.areas) {
            for (const UFSector *sector : area->sectors) {
                const ByteVector flash = device.flashSector(sector->number);
                if (QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size())) != sector->data)
                    replay.failure = QStringLiteral("the replay left sector 0x%1 unwritten").arg(sector->number, 0, 16);
            }
        }
    }
    replay.ms = BenchSupport::median(roundsMs);
    replay.cpuMs = BenchSupport::median(roundsCpuMs);
    replay.blockGapUs = BenchSupport::median(blockGapsUs);
    if (replay.failure.isEmpty() && blockGapsUs.size() != std::size_t(kBlocks * kReplayRounds))
        replay.failure = QStringLiteral("%1 block gaps in the replay").arg(blockGapsUs.size());
    return replay;
}

struct UsbResult
{
    QString failure;
    ReplyGaps::Summary gaps;
};

// kt48xvlq-update, unmodified and at scale 1, on the emulated USB bus; the testbed's report has
// the host's time from each reply's IN transfer reaped to the next block's OUT transfer.
UsbResult runOverUsb()
{
    UsbResult result;
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report"));
    QProcess process;
    process.start(QStringLiteral(KT_USBTESTBED), {QStringLiteral("--sim-flash-ms"), QStringLiteral("0:0"),
                                                  QStringLiteral("--report"), report, QStringLiteral("--"),
                                                  QStringLiteral(KT_UPDATE), QStringLiteral("update")});
    if (!process.waitForFinished(kUsbTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.failure = QStringLiteral("the update over USB did not end within %1 ms").arg(kUsbTimeoutMs);
        return result;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        result.failure = QStringLiteral("the update over USB exited %1: %2")
                                 .arg(process.exitCode())
                                 .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return result;
    }
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        result.failure = QStringLiteral("no report from the testbed");
        return result;
    }
    while (!file.atEnd()) {
        const QStringList fields = QString::fromLatin1(file.readLine()).trimmed().split(QLatin1Char(' '));
        if (fields.size() == 4 && fields[0] == QLatin1String("block-gaps")) {
            result.gaps.count = fields[1].toInt();
            result.gaps.medianUs = fields[2].toDouble();
            result.gaps.maxUs = fields[3].toDouble();
        }
    }
    if (result.gaps.count != kBlocks)
        result.failure = QStringLiteral("%1 block gaps over USB, not %2").arg(result.gaps.count).arg(kBlocks);
    return result;
}

void hostRoundTrip(benchmark::State &state)
{
    const bool late = state.range(0) != 0;
    UpdateFile image;
    if (!image.load(kEmbeddedImage)) {
        state.SkipWithError("the embedded image does not load");
        return;
    }
    for (auto _ : state) {
        SimConfig config = device(0, 0);
        // Every write completes only once the device's reply to it has reached the host.
        if (late && !config.addFault(QStringLiteral("latecompletion:1:100000000"))) {
            state.SkipWithError("the late completions could not be set");
            break;
        }
        const UpdateResult run = runUpdate(config);
        if (!run.failure.isEmpty()) {
            state.SkipWithError(qPrintable(run.failure));
            break;
        }
        const Replay replay = replayTransfer(device(0, 0), run.requests, image);
        if (!replay.failure.isEmpty()) {
            state.SkipWithError(qPrintable(replay.failure));
            break;
        }
        const double baselineUs = replay.blockGapUs;
        state.SetIterationTime(run.gaps.medianUs / 1e6);
        state.counters["max_us"] = run.gaps.maxUs;
        state.counters["baseline_us"] = baselineUs;
        state.counters["ratio"] = run.gaps.medianUs / baselineUs;
        state.counters["blocks"] = run.gaps.count;
        state.counters["to_gui_us"] = run.toGuiUs;
        state.counters["gui_us"] = run.guiUs;
        state.counters["to_write_us"] = run.toWriteUs;
    }
}
BENCHMARK(hostRoundTrip)
        ->ArgName("latecompletion")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("max", BenchSupport::largest);

void transferPhase(benchmark::State &state)
{
    const int eraseMs = int(state.range(0));
    const int programMs = int(state.range(1));
    UpdateFile image;
    if (!image.load(kEmbeddedImage)) {
        state.SkipWithError("the embedded image does not load");
        return;
    }
    for (auto _ : state) {
        const UpdateResult run = runUpdate(device(eraseMs, programMs));
        if (!run.failure.isEmpty()) {
            state.SkipWithError(qPrintable(run.failure));
            break;
        }
        const Replay replay = replayTransfer(device(eraseMs, programMs), run.requests, image);
        if (!replay.failure.isEmpty()) {
            state.SkipWithError(qPrintable(replay.failure));
            break;
        }
        const double baselineMs = replay.ms + replay.deviceMs;
        state.SetIterationTime(run.transferMs / 1e3);
        state.counters["blocks_per_s"] = kBlocks / (run.transferMs / 1e3);
        state.counters["baseline_ms"] = baselineMs;
        state.counters["device_ms"] = replay.deviceMs;
        state.counters["ratio"] = run.transferMs / baselineMs;
        state.counters["requests"] = replay.requests;
        // CPU time per request: the whole process, its simulated driver's threads, the GUI thread,
        // and the replay's whole process.
        state.counters["cpu_us"] = run.transferCpuMs * 1e3 / replay.requests;
        state.counters["sim_cpu_us"] = run.simulatorCpuMs * 1e3 / replay.requests;
        state.counters["gui_cpu_us"] = run.guiCpuMs * 1e3 / replay.requests;
        state.counters["baseline_cpu_us"] = replay.cpuMs * 1e3 / replay.requests;
    }
}
BENCHMARK(transferPhase)
        ->ArgNames({"erase_ms", "program_ms"})
        ->Args({0, 0})
        ->Args({SimConfig().eraseMs, SimConfig().programMs})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("max", BenchSupport::largest);

void usbRoundTrip(benchmark::State &state)
{
    for (auto _ : state) {
        const UpdateResult simulated = runUpdate(device(0, 0));
        if (!simulated.failure.isEmpty()) {
            state.SkipWithError(qPrintable(simulated.failure));
            break;
        }
        const UsbResult usb = runOverUsb();
        if (!usb.failure.isEmpty()) {
            state.SkipWithError(qPrintable(usb.failure));
            break;
        }
        state.SetIterationTime(usb.gaps.medianUs / 1e6);
        state.counters["max_us"] = usb.gaps.maxUs;
        state.counters["sim_median_us"] = simulated.gaps.medianUs;
        state.counters["ratio"] = usb.gaps.medianUs / simulated.gaps.medianUs;
    }
}
BENCHMARK(usbRoundTrip)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("max", BenchSupport::largest);

// ---- one hand-off of each kind the reply's way takes

constexpr int kHandOffTrips = 1000;
// Between two trips the threads go idle, as they do while the device answers.
constexpr std::chrono::microseconds kHandOffPause{100};

// Waits for one stamp from another thread.
class Stamp
{
public:
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        m_taken.reset();
    }
    // From the other thread; only while armed.
    void take(Clock::time_point at)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_armed)
                return;
            m_armed = false;
            m_taken = at;
        }
        m_ready.notify_one();
    }
    Clock::time_point wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_taken.has_value(); });
        return *m_taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_armed = false;
    std::optional<Clock::time_point> m_taken;
};

// A worker of the port's kind, woken as the receive and out workers are.
class WakeProbe : public IntervalThread
{
public:
    explicit WakeProbe(Stamp *stamp)
        : IntervalThread(-1, "WakeProbe")
        , m_stamp(stamp)
    {
        start();
    }
    ~WakeProbe() override { stop(); }

protected:
    void process() override { m_stamp->take(Clock::now()); }

private:
    Stamp *const m_stamp;
};

// An object of the GUI thread, reached as the engine is: by a posted event.
class PostProbe : public QObject
{
public:
    explicit PostProbe(Stamp *stamp)
        : m_stamp(stamp)
    {
    }

protected:
    void customEvent(QEvent *) override { m_stamp->take(Clock::now()); }

private:
    Stamp *const m_stamp;
};

// A thread that waits on a plain condition variable; the signal is given after the lock is left,
// or, as the port's events do, while it is held.
class PlainWaiter
{
public:
    PlainWaiter(Stamp *stamp, bool notifyUnderLock)
        : m_stamp(stamp)
        , m_notifyUnderLock(notifyUnderLock)
        , m_thread([this] { run(); })
    {
    }
    ~PlainWaiter()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_event.notify_all();
        m_thread.join();
    }

    void wake()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signalled = true;
        if (m_notifyUnderLock) {
            m_event.notify_all();
            return;
        }
        lock.unlock();
        m_event.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_event.wait(lock, [this] { return m_signalled || m_stop; });
            if (m_stop)
                return;
            m_signalled = false;
            m_stamp->take(Clock::now());
        }
    }

    Stamp *const m_stamp;
    const bool m_notifyUnderLock;
    std::mutex m_mutex;
    std::condition_variable m_event;
    bool m_signalled = false;
    bool m_stop = false;
    std::thread m_thread;
};

enum HandOffKind { PlainQueue, PortWorker, PostedEvent, NotifiedUnderLock };

double handOffMedianUs(HandOffKind kind)
{
    std::vector<double> us;
    us.reserve(kHandOffTrips);
    Stamp stamp;
    const auto trips = [&](const auto &wake) {
        for (int i = 0; i < kHandOffTrips; ++i) {
            stamp.arm();
            const Clock::time_point sent = Clock::now();
            wake();
            us.push_back(std::chrono::duration<double, std::micro>(stamp.wait() - sent).count());
            std::this_thread::sleep_for(kHandOffPause);
        }
    };
    if (kind == PlainQueue || kind == NotifiedUnderLock) {
        PlainWaiter waiter(&stamp, kind == NotifiedUnderLock);
        trips([&] { waiter.wake(); });
    } else if (kind == PortWorker) {
        WakeProbe worker(&stamp);
        trips([&] { worker.wake(); });
    } else {
        // This thread runs the event loop; another one posts, as the receive worker does.
        PostProbe probe(&stamp);
        QEventLoop loop;
        std::thread poster([&] {
            trips([&] { QCoreApplication::postEvent(&probe, new QEvent(QEvent::User)); });
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        });
        loop.exec();
        poster.join();
    }
    return BenchSupport::median(us);
}

void handOff(benchmark::State &state)
{
    const auto kind = HandOffKind(state.range(0));
    for (auto _ : state) {
        const double plainUs = handOffMedianUs(PlainQueue);
        const double us = kind == PlainQueue ? plainUs : handOffMedianUs(kind);
        state.SetIterationTime(us / 1e6);
        state.counters["plain_us"] = plainUs;
        state.counters["ratio"] = us / plainUs;
    }
}
// 0: a plain mutex and condition variable; 1: a port worker's wake; 2: an event posted to the
// GUI thread's event loop; 3: a plain one again, signalled while its lock is held.
BENCHMARK(handOff)
        ->ArgName("kind")
        ->DenseRange(PlainQueue, NotifiedUnderLock)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace

KT_BENCHMARK_MAIN(QCoreApplication)
