// The dialog as a person runs it, off screen, against the simulated device: how long its GUI
// thread stays away from the event loop during a whole update, the CPU it uses waiting in Ready,
// and its peak resident memory. Each session runs in a process of its own (this program with
// --run-session), so that peak memory, CPU time and the first paint are that session's alone.
#include "benchsupport.h"

#include "app/gui/updaterdlg.h"
#include "engine/commandmanager.h"
#include "workers/midireceivethread.h"
#include "workers/outthread.h"
#include "sim/simdriver.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFile>
#include <QMetaEnum>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadySeconds = 10;
// The dialog's engine runs at scale 1: identification takes milliseconds, the update with its
// restart some 15 s.
constexpr int kIdentifyTimeoutMs = 30000;
constexpr int kUpdateTimeoutMs = 120000;
constexpr int kSessionTimeoutMs = 240000;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the session, in its own process

// The GUI thread's spans away from its event loop: from the first event it takes on after the
// loop last got ready to wait, until the loop is ready to wait again. A span counts for the phase
// in which it ends.
class LoopWatch : public QObject
{
public:
    enum Phase { Startup, Ready, Update, PhaseCount };

    struct Longest
    {
        double ms = 0;
        double cpuMs = 0; // what the GUI thread itself ran of it; the rest it waited for a core
        int eventType = 0;
        const char *receiver = "";
    };

    LoopWatch()
    {
        qApp->installEventFilter(this);
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                &LoopWatch::loopReady);
    }

    void setPhase(Phase phase) { m_phase = phase; }
    const Longest &longest(Phase phase) const { return m_longest[phase]; }

    static QString describe(const Longest &longest)
    {
        const char *type = QMetaEnum::fromType<QEvent::Type>().valueToKey(longest.eventType);
        return QStringLiteral("%1 to %2").arg(type ? QLatin1String(type) : QString::number(longest.eventType),
                                              QLatin1String(longest.receiver));
    }

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        if (!m_inSpan) {
            m_inSpan = true;
            m_start = Clock::now();
            m_startCpuMs = threadCpuMs();
            m_eventType = int(event->type());
            m_receiver = receiver->metaObject()->className();
        }
        return false;
    }

private:
    void loopReady()
    {
        if (!m_inSpan)
            return;
        m_inSpan = false;
        const double ms = msSince(m_start);
        const double cpuMs = threadCpuMs() - m_startCpuMs;
        Longest &longest = m_longest[m_phase];
        if (ms > longest.ms)
            longest = {ms, cpuMs, m_eventType, m_receiver};
    }

    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    Phase m_phase = Startup;
    bool m_inSpan = false;
    Clock::time_point m_start;
    double m_startCpuMs = 0;
    int m_eventType = 0;
    const char *m_receiver = "";
    Longest m_longest[PhaseCount];
};

// Plain threads that only wake on the intervals of the workers that run while the dialog is in
// Ready (the out worker and the receive worker), for as long; each measures its own CPU time.
double plainWakeupsCpuPercent(int seconds)
{
    const int intervals[] = {OutThread::kInterval, MidiReceiveThread::kInterval};
    double cpu[2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&cpu, &intervals, i, seconds] {
            std::mutex mutex;
            std::condition_variable event;
            const double before = BenchSupport::rusageCpuMs(RUSAGE_THREAD) / 1e3;
            const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
            std::unique_lock<std::mutex> lock(mutex);
            while (Clock::now() < end)
                event.wait_for(lock, std::chrono::milliseconds(intervals[i]));
            cpu[i] = BenchSupport::rusageCpuMs(RUSAGE_THREAD) / 1e3 - before;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return (cpu[0] + cpu[1]) / seconds * 100;
}

// Identify, wait readySeconds in Ready, press Start, run the update to "Completed!". Writes
// "name value" lines to outPath; returns 0, or 1 with the reason on standard output.
int runSession(const QString &outPath, int readySeconds)
{
    std::map<QString, QString> values;
    const auto put = [&values](const char *name, double value) { values[QLatin1String(name)] = QString::number(value, 'f', 3); };
    put("app_hwm_kb", double(BenchSupport::statusKb("VmHWM:")));

    // The simulator's own threads are told apart by when they start.
    const std::set<QString> before = BenchSupport::threadIds();
    auto driver = std::make_unique<SimDriver>(SimConfig());
    driver->install();
    std::set<QString> simulatorThreads;
    for (const QString &id : BenchSupport::threadIds()) {
        if (!before.count(id))
            simulatorThreads.insert(id);
    }

    LoopWatch watch;
    const Clock::time_point constructed = Clock::now();
    auto dialog = std::make_unique<UpdaterDlg>(false);
    put("construct_ms", msSince(constructed));
    auto *engine = dialog->findChild<CommandManager *>();
    auto *start = dialog->findChild<QPushButton *>(QStringLiteral("pushButton_start"));
    if (!engine || !start) {
        QTextStream(stdout) << "the dialog has no engine or no Start button\n";
        return 1;
    }
    bool ready = false;
    bool completed = false;
    QString failure;
    QObject::connect(engine, &CommandManager::commandDone, dialog.get(), [&](bool error, int reqId, int *) {
        if (error && reqId != eCmd_UpdateModeEntry && reqId != eCmd_Restart)
            failure = QStringLiteral("command %1 failed").arg(reqId);
        else if (!error && reqId == eCmd_VersionNumber && engine->currentTask() == eTask_Identify)
            ready = true;
        else if (!error && reqId == eCmd_VersionNumber && engine->currentTask() == eTask_Restart)
            completed = true;
    });
    // A failure opens a message box with a loop of its own; closing it lets the run end.
    const auto runUntil = [&](const bool &flag, int timeoutMs) {
        QEventLoop loop;
        QObject::connect(engine, &CommandManager::commandDone, &loop, [&] {
            if (flag || !failure.isEmpty())
                loop.quit();
        });
        QTimer::singleShot(timeoutMs, &loop, [&] {
            if (failure.isEmpty())
                failure = QStringLiteral("no end within %1 ms").arg(timeoutMs);
            if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != dialog.get())
                modal->close();
            loop.quit();
        });
        loop.exec();
        return flag && failure.isEmpty();
    };

    const Clock::time_point shown = Clock::now();
    dialog->show();
    put("show_ms", msSince(shown));
    if (!runUntil(ready, kIdentifyTimeoutMs)) {
        QTextStream(stdout) << "identification: " << failure << '\n';
        return 1;
    }

    double readyProcessCpu = 0;
    double readyProductCpu = 0;
    {
        QEventLoop idle;
        double processStart = 0;
        std::map<QString, qint64> threadsStart;
        QTimer::singleShot(0, &idle, [&] {
            watch.setPhase(LoopWatch::Ready);
            processStart = BenchSupport::rusageCpuMs(RUSAGE_SELF) / 1e3;
            threadsStart = BenchSupport::threadCpuNs();
            QTimer::singleShot(readySeconds * 1000, &idle, [&] {
                readyProcessCpu = BenchSupport::rusageCpuMs(RUSAGE_SELF) / 1e3 - processStart;
                readyProductCpu = BenchSupport::cpuMsBetween(threadsStart, BenchSupport::threadCpuNs(),
                                                             simulatorThreads, false) / 1e3;
                idle.quit();
            });
        });
        idle.exec();
    }
    put("ready_hwm_kb", double(BenchSupport::statusKb("VmHWM:")));

    Clock::time_point updateStart;
    QTimer::singleShot(0, dialog.get(), [&] {
        watch.setPhase(LoopWatch::Update);
        updateStart = Clock::now();
        if (start->isEnabled())
            start->click();
        else
            failure = QStringLiteral("Start is not enabled in Ready");
    });
    if (!runUntil(completed, kUpdateTimeoutMs)) {
        QTextStream(stdout) << "update: " << failure << '\n';
        return 1;
    }
    put("update_s", msSince(updateStart) / 1e3);
    put("peak_hwm_kb", double(BenchSupport::statusKb("VmHWM:")));
    put("startup_max_ms", watch.longest(LoopWatch::Startup).ms);
    put("ready_max_ms", watch.longest(LoopWatch::Ready).ms);
    put("update_max_ms", watch.longest(LoopWatch::Update).ms);
    put("update_max_cpu_ms", watch.longest(LoopWatch::Update).cpuMs);
    values[QStringLiteral("startup_longest")] = LoopWatch::describe(watch.longest(LoopWatch::Startup));
    values[QStringLiteral("update_longest")] = LoopWatch::describe(watch.longest(LoopWatch::Update));

    dialog->close();
    dialog.reset();
    driver.reset();

    if (readySeconds > 0) {
        put("ready_cpu_pct", readyProcessCpu / readySeconds * 100);
        put("ready_product_cpu_pct", readyProductCpu / readySeconds * 100);
        put("baseline_cpu_pct", plainWakeupsCpuPercent(readySeconds));
    }

    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream(stdout) << "cannot write " << outPath << '\n';
        return 1;
    }
    QTextStream stream(&out);
    for (const auto &[name, value] : values)
        stream << name << ' ' << value << '\n';
    return 0;
}

// ---- the benchmarks, which run sessions

struct Session
{
    QString failure;
    std::map<QString, double> numbers;
    std::map<QString, QString> texts;
};

Session runSessionProcess(int readySeconds)
{
    Session session;
    QTemporaryDir dir;
    const QString outPath = dir.filePath(QStringLiteral("session"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    // Whatever the dialog writes to standard error; its trace is off, as in the product.
    process.setStandardErrorFile(dir.filePath(QStringLiteral("traces")));
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--run-session"), outPath, QStringLiteral("--ready-seconds"), QString::number(readySeconds)});
    if (!process.waitForFinished(kSessionTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        session.failure = QStringLiteral("the session did not end within %1 ms").arg(kSessionTimeoutMs);
        return session;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        session.failure = QStringLiteral("the session failed: %1").arg(QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed());
        return session;
    }
    QFile file(outPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        session.failure = QStringLiteral("the session left no results");
        return session;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        const QString name = line.left(space);
        const QString value = line.mid(space + 1);
        bool number = false;
        const double v = value.toDouble(&number);
        if (number)
            session.numbers[name] = v;
        else
            session.texts[name] = value;
    }
    return session;
}

void dialogResponsiveness(benchmark::State &state)
{
    for (auto _ : state) {
        const Session session = runSessionProcess(0);
        if (!session.failure.isEmpty()) {
            state.SkipWithError(qPrintable(session.failure));
            break;
        }
        const double update = session.numbers.at(QStringLiteral("update_max_ms"));
        const double startup = session.numbers.at(QStringLiteral("startup_max_ms"));
        state.SetIterationTime(update / 1e3);
        state.counters["max_cpu_ms"] = session.numbers.at(QStringLiteral("update_max_cpu_ms"));
        state.counters["startup_max_ms"] = startup;
        state.counters["construct_ms"] = session.numbers.at(QStringLiteral("construct_ms"));
        state.counters["show_ms"] = session.numbers.at(QStringLiteral("show_ms"));
        state.counters["ratio"] = update / startup;
        state.counters["update_s"] = session.numbers.at(QStringLiteral("update_s"));
        state.SetLabel(qPrintable(QStringLiteral("longest: %1; at startup: %2")
                                          .arg(session.texts.at(QStringLiteral("update_longest")),
                                               session.texts.at(QStringLiteral("startup_longest")))));
    }
}
BENCHMARK(dialogResponsiveness)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("max", BenchSupport::largest);

void dialogAtRest(benchmark::State &state)
{
    for (auto _ : state) {
        const Session session = runSessionProcess(kReadySeconds);
        if (!session.failure.isEmpty()) {
            state.SkipWithError(qPrintable(session.failure));
            break;
        }
        const double product = session.numbers.at(QStringLiteral("ready_product_cpu_pct"));
        const double baseline = session.numbers.at(QStringLiteral("baseline_cpu_pct"));
        const double peakMb = session.numbers.at(QStringLiteral("peak_hwm_kb")) / 1024;
        const double appMb = session.numbers.at(QStringLiteral("app_hwm_kb")) / 1024;
        // Time: the CPU the dialog's own threads used in the Ready wait.
        state.SetIterationTime(product / 100 * kReadySeconds);
        state.counters["cpu_pct"] = product;
        state.counters["process_cpu_pct"] = session.numbers.at(QStringLiteral("ready_cpu_pct"));
        state.counters["baseline_cpu_pct"] = baseline;
        state.counters["cpu_ratio"] = product / baseline;
        state.counters["peak_MB"] = peakMb;
        state.counters["ready_MB"] = session.numbers.at(QStringLiteral("ready_hwm_kb")) / 1024;
        state.counters["app_MB"] = appMb;
        state.counters["mem_ratio"] = peakMb / appMb;
    }
}
BENCHMARK(dialogAtRest)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("max", BenchSupport::largest);

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && std::strcmp(argv[1], "--run-session") == 0 && std::strcmp(argv[3], "--ready-seconds") == 0) {
        QApplication app(argc, argv);
        return runSession(QString::fromLocal8Bit(argv[2]), QByteArray(argv[4]).toInt());
    }
    benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
