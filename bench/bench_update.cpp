// A whole update as a person waits for it: kt48xvlq-update, unmodified and at its own times, from
// "Starting..." to "Completed!", with the simulator's default device. With hotplug (the driver
// tells of the device leaving and coming back) against the same update without, in one run, on
// the simulated driver and over emulated USB.
#include "benchsupport.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "sim/simconfig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <map>

namespace {

constexpr int kRunTimeoutMs = 120000;
const QString kStarting = QStringLiteral("Starting...");
const QString kExecuting = QStringLiteral("Executing...");
const QString kTransferred = QStringLiteral("Update is completed.");
const QString kCompleted = QStringLiteral("Completed!");

struct Run
{
    QString failure;
    double updateMs = 0;   // "Starting..." to "Completed!"
    double transferMs = 0; // "Executing..." to "Update is completed.": the transfer, flash included
};

// When each of the lines looked for first came on the program's standard output.
Run runProgram(const QString &program, const QStringList &arguments)
{
    Run run;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    std::map<QString, double> seen;
    QByteArray pending;
    while (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0) {
        if (clock.elapsed() > kRunTimeoutMs) {
            process.kill();
            process.waitForFinished();
            run.failure = QStringLiteral("the update did not end within %1 ms").arg(kRunTimeoutMs);
            return run;
        }
        if (process.bytesAvailable() == 0)
            process.waitForReadyRead(100);
        const double now = double(clock.nsecsElapsed()) / 1e6;
        pending += process.readAll();
        // Progress redraws end in a carriage return; every line looked for ends in a newline.
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            seen.emplace(line, now);
        }
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        run.failure = QStringLiteral("%1 exited %2").arg(program).arg(process.exitCode());
        return run;
    }
    for (const QString &line : {kStarting, kExecuting, kTransferred, kCompleted}) {
        if (!seen.count(line)) {
            run.failure = QStringLiteral("no \"%1\" from %2").arg(line, program);
            return run;
        }
    }
    run.updateMs = seen[kCompleted] - seen[kStarting];
    run.transferMs = seen[kTransferred] - seen[kExecuting];
    return run;
}

// The update on the simulated driver, or over emulated USB through the testbed.
Run runUpdate(bool overUsb, bool hotplug)
{
    if (overUsb) {
        QStringList arguments{QStringLiteral("--"), QStringLiteral(KT_UPDATE), QStringLiteral("update")};
        if (!hotplug)
            arguments << QStringLiteral("--usb-no-hotplug");
        return runProgram(QStringLiteral(KT_USBTESTBED), arguments);
    }
    QStringList arguments{QStringLiteral("update"), QStringLiteral("--simulate")};
    if (!hotplug)
        arguments << QStringLiteral("--sim-no-hotplug");
    return runProgram(QStringLiteral(KT_UPDATE), arguments);
}

// What the default simulated device itself takes for the embedded image: its two restarts, and
// the flash time of each started 4 KB of every sector.
double deviceOwnMs(const UpdateFile &image)
{
    const SimConfig device;
    double ms = 2.0 * device.restartDelayMs;
    for (const UFAreaData *area : image.data.areas) {
        for (const UFSector *sector : area->sectors)
            ms += double((sector->data.size() + 4095) / 4096) * (device.eraseMs + device.programMs);
    }
    return ms;
}

void wholeUpdate(benchmark::State &state)
{
    const bool overUsb = state.range(0) != 0;
    UpdateFile image;
    if (!image.load(QStringLiteral(":/KT48xvLQ_main_V104.udf"))) {
        state.SkipWithError("the embedded image does not load");
        return;
    }
    const double deviceMs = deviceOwnMs(image);
    for (auto _ : state) {
        const Run hotplug = runUpdate(overUsb, true);
        const Run polling = hotplug.failure.isEmpty() ? runUpdate(overUsb, false) : Run();
        const QString failure = hotplug.failure.isEmpty() ? polling.failure : hotplug.failure;
        if (!failure.isEmpty()) {
            state.SkipWithError(qPrintable(failure));
            break;
        }
        state.SetIterationTime(hotplug.updateMs / 1e3);
        state.counters["without_hotplug_ms"] = polling.updateMs;
        state.counters["ratio"] = hotplug.updateMs / polling.updateMs;
        state.counters["transfer_ms"] = hotplug.transferMs;
        state.counters["device_ms"] = deviceMs;
        state.counters["beyond_device_ms"] = hotplug.updateMs - deviceMs;
    }
}
BENCHMARK(wholeUpdate)
        ->ArgName("usb")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("max", BenchSupport::largest);

} // namespace

KT_BENCHMARK_MAIN(QCoreApplication)
