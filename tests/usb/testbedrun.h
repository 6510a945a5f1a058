#pragma once

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
// Each run has a runtime folder of its own, so that dialogs of tests running side by side never
// hand over to each other as copies of one program.
inline TestbedRun runTestbedAt(const QString &path, const QStringList &arguments,
                               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    const QTemporaryDir runtime;
    QProcessEnvironment own = environment;
    own.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess process;
    process.setProcessEnvironment(own);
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

// Writes the descriptor fixture name, hex text under the tests' data folder in which "#" starts a
// comment, to binaryPath as the bytes it describes.
inline bool writeDescriptorFixture(const QString &name, const QString &binaryPath)
{
    QFile hex(QStringLiteral(KT_USB_TEST_DATA "/") + name);
    if (!hex.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString text = QString::fromLatin1(hex.readAll());
    text.remove(QRegularExpression(QStringLiteral("#[^\n]*")));
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    QFile binary(binaryPath);
    return binary.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && binary.write(QByteArray::fromHex(text.toLatin1())) == text.size() / 2;
}
