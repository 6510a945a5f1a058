#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>

// One run of kt48xvlq-usbtestbed as a test sees it.
struct TestbedRun
{
    int exitCode = -1; // -1 when the testbed crashed or was killed for hanging
    QString out;
    QString err;
};

// Sends signalNumber to process only while it runs: a process id of 0 would reach the whole group.
inline bool signalProcess(const QProcess &process, int signalNumber)
{
    const qint64 pid = process.processId();
    return process.state() == QProcess::Running && pid > 0 && ::kill(pid_t(pid), signalNumber) == 0;
}

// Runs the testbed at path with the arguments as given, in environment; kills it after two minutes.
inline TestbedRun runTestbedAt(const QString &path, const QStringList &arguments,
                               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(path, arguments);
    TestbedRun run;
    if (!process.waitForFinished(120000))
        process.kill();
    process.waitForFinished();
    if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}
