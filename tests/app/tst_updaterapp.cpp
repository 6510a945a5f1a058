/*
 * Starts real programs and judges them by exit code, output and the files they leave; only the
 * switch and the simulator options are parsed in this process. Copy runs a program in a prepared
 * environment and gathers its standard output, which lines and saw read as probe events. init
 * gives each test row a private runtime folder, and copies given the same folder can meet through
 * its lock and socket. For the updater and the probe, exit code 0 marks a second copy that gave
 * way, 1 a dialog that ran, 2 a refusal, and 128 plus its number a signal.
 */
#include "app/gui/transportenvironment.h"
#include "app/gui/updaterapp.h"
#include "app/shared/transports.h"
#include "sim/simtransport.h"
#include "app/updatertexts.h"
#include "app/gui/instanceguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// How long a copy that ends by itself may take: a sanitizer build's process among many others can
// take seconds to get going and to end.
constexpr int kEndsByItselfMs = 60000;

// One line of the probe: "<ms> <what> <detail>".
struct ProbeLine
{
    qint64 ms = 0;
    QString what;
    // Null when the line ends after its second word.
    QString detail;
};

// A copy of the updater started as a separate process, with what it printed so far. Each entry
// of changes is "NAME=VALUE", set, or a bare "NAME", removed from the environment.
class Copy
{
public:
    // The two settings below come first and the changes after them, so an entry can override or
    // remove them; withoutDesktopSession depends on that to take QT_QPA_PLATFORM away.
    Copy(const QString &program, const QStringList &arguments, const QString &runtimeDir,
         const QStringList &changes = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const QString &change : changes) {
            // Split at the first equals sign, since a value may hold more:
            // QT_LOGGING_RULES=kt48xvlq.trace.debug=true sets QT_LOGGING_RULES to
            // kt48xvlq.trace.debug=true. QT_QPA_PLATFORM= sets an empty value, which is not the
            // same as removing the name.
            const int equals = change.indexOf(QLatin1Char('='));
            if (equals < 0)
                env.remove(change);
            else
                env.insert(change.left(equals), change.mid(equals + 1));
        }
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.setArguments(arguments);
        // Returns before the program is up; a failure to start shows later, when a wait for output
        // or for the end fails.
        process.start();
    }

    // Ends a copy that a test left running on purpose or that a failed check abandoned. A test's
    // copies are locals, so this happens before cleanup removes the runtime folder they use.
    ~Copy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Parses everything received so far anew at each call, so a last line that had come only in
    // part is read again when it is complete. "1234 button Start enabled" gives 1234, "button" and
    // "Start enabled"; "1234 shown" has no second space and leaves the detail null. Lines that do
    // not begin with a number, such as "exit 0", are skipped.
    QList<ProbeLine> lines()
    {
        m_out += process.readAllStandardOutput();
        QList<ProbeLine> list;
        for (const QByteArray &raw : m_out.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            const int first = line.indexOf(QLatin1Char(' '));
            const int second = line.indexOf(QLatin1Char(' '), first + 1);
            bool ok = false;
            const qint64 ms = line.left(first).toLongLong(&ok);
            if (!ok || first < 0)
                continue;
            ProbeLine p;
            p.ms = ms;
            p.what = second < 0 ? line.mid(first + 1) : line.mid(first + 1, second - first - 1);
            p.detail = second < 0 ? QString() : line.mid(second + 1);
            list << p;
        }
        return list;
    }

    // With the default null detail, any line of that kind counts; otherwise the detail must match
    // in full.
    bool saw(const QString &what, const QString &detail = QString())
    {
        for (const ProbeLine &l : lines()) {
            if (l.what == what && (detail.isNull() || l.detail == detail))
                return true;
        }
        return false;
    }

    // Raw text for exact comparison. It shares m_out with lines, so the two can be called in any
    // order without losing what the other has read.
    QByteArray output()
    {
        m_out += process.readAllStandardOutput();
        return m_out;
    }

    // Public for the tests' waits and exit codes. Reading standard output here directly takes it
    // away from lines and output.
    QProcess process;

private:
    QByteArray m_out;
};

QString probe()
{
    return QStringLiteral(KT_PROBE_PATH);
}

QString message(UpdaterTexts::Message index)
{
    return QString::fromLatin1(UpdaterTexts::kMessages[index]) + QLatin1Char('\n');
}

// Standard error without what Qt's offscreen platform says of every window's size hints.
QString errorText(QProcess &process)
{
    // Splitting and joining on the same character keeps the other lines, and the final line break,
    // as they were.
    QStringList lines = QString::fromLocal8Bit(process.readAllStandardError()).split(QLatin1Char('\n'));
    lines.removeAll(QStringLiteral("This plugin does not support propagateSizeHints()"));
    return lines.join(QLatin1Char('\n'));
}

// The simulated device that needs no update: the dialog ends its run at once.
const QStringList kUpToDate = { "-r", "-q", "--sim-version", "MAIN=V1.04" };

// What the simulated device kept in its state file: "mode MAIN-version", empty when unreadable.
QString deviceIn(const QString &statePath)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QJsonObject device = QJsonDocument::fromJson(file.readAll()).object();
    QString main;
    for (const QJsonValue area : device.value(QStringLiteral("areas")).toArray()) {
        if (area.toObject().value(QStringLiteral("name")).toString() == QLatin1String("MAIN"))
            main = area.toObject().value(QStringLiteral("version")).toString();
    }
    // A readable file gives at least the space, so an empty result means that it could not be
    // opened.
    return device.value(QStringLiteral("mode")).toString() + QLatin1Char(' ') + main;
}

// Reads the copy's standard error into *err until the texts have come in this order.
bool traceReaches(QProcess &process, QByteArray *err, const QList<QByteArray> &texts, int timeoutMs)
{
    // Each search starts where the last match ended, so a text counts only after the one before
    // it. With the restart request and then the versions notice, a notice from before the restart
    // does not satisfy the second. Everything read is kept in *err, and callers must append later
    // output to the same array, because reading takes it from the process.
    return QTest::qWaitFor(
            [&] {
                *err += process.readAllStandardError();
                qsizetype at = 0;
                for (const QByteArray &text : texts) {
                    at = err->indexOf(text, at);
                    if (at < 0)
                        return false;
                    at += text.size();
                }
                return true;
            },
            timeoutMs);
}

const QByteArray kRestartRequest = "---> request -- eCmd_Restart";
const QByteArray kVersionsNotified = "<--- notify -- eCmd_VersionNumber";

} // namespace

// The updater as whole programs: the switch, the exit codes, the single-instance guard between
// real processes, the simulator options and one update at the product's own speed.
class tst_UpdaterApp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void autoStartSwitch_data();
    void autoStartSwitch();
    void simulatorOptions_data();
    void simulatorOptions();

    void secondCopyBringsFirstToFront_data();
    void secondCopyBringsFirstToFront();
    void secondCopyWithoutAnswer();
    void secondCopyOfTheProduct();
    void staleLockDoesNotBlock();
    void copiesInTwoFoldersRunTogether();
    void argumentIsRefused_data();
    void argumentIsRefused();
    void quitWhenDone_data();
    void quitWhenDone();
    void signalWhileWritingWaitsForTheRun_data();
    void signalWhileWritingWaitsForTheRun();
    void signalOutsideWritingEndsAtOnce_data();
    void signalOutsideWritingEndsAtOnce();
    void theDialogWritesTheImageNamed();
    void traceOnlyWhenAsked_data();
    void traceOnlyWhenAsked();
    void withoutDesktopSession_data();
    void withoutDesktopSession();

    void wholeRunWithAutoStartAtRealTime();
    void screenshotTool();

private:
    // Renewed by init, so that each row has a folder of its own; the tests pass its path to each
    // Copy.
    std::unique_ptr<QTemporaryDir> m_runtime;
};

void tst_UpdaterApp::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    // The guard turns down a folder that others may write into, so the mode has to be 0700.
    QVERIFY(QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void tst_UpdaterApp::cleanup()
{
    m_runtime.reset();
}

// -r counts in either case and anywhere after the program, but only as a whole word.
void tst_UpdaterApp::autoStartSwitch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("autoStart");

    QTest::newRow("none") << QStringList{ "/opt/upd" } << false;
    QTest::newRow("lower case") << QStringList{ "/opt/upd", "-r" } << true;
    QTest::newRow("upper case") << QStringList{ "/opt/upd", "-R" } << true;
    QTest::newRow("after other arguments") << QStringList{ "/opt/upd", "x", "--y", "-r" } << true;
    QTest::newRow("only begins with it") << QStringList{ "/opt/upd", "-run" } << false;
    QTest::newRow("slash form") << QStringList{ "/opt/upd", "/r" } << false;
    QTest::newRow("bare letter") << QStringList{ "/opt/upd", "r" } << false;
    QTest::newRow("double dash") << QStringList{ "/opt/upd", "--r" } << false;
}

void tst_UpdaterApp::autoStartSwitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, autoStart);
    QCOMPARE(hasAutoStartSwitch(arguments), autoStart);
}

// Rows that fail leave the later columns empty, because the test stops before it compares them.
void tst_UpdaterApp::simulatorOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("mainVersion");
    QTest::addColumn<int>("faults");
    QTest::addColumn<QString>("log");

    QTest::newRow("defaults") << QStringList{ "p", "-r" } << true << "V1.03" << 0 << "";
    QTest::newRow("version") << QStringList{ "p", "--sim-version", "MAIN=V1.04" } << true << "V1.04" << 0 << "";
    // The option ends at the first equals sign, so the value of the first one is MAIN=V2.00.
    QTest::newRow("joined forms") << QStringList{ "p", "--sim-version=MAIN=V2.00", "--sim-fault=drop:7:3",
                                                  "--device-log=/tmp/x.log" }
                                  << true << "V2.00" << 1 << "/tmp/x.log";
    QTest::newRow("faults repeat") << QStringList{ "p", "--sim-fault", "drop:7:3", "--sim-fault", "status:9:1:2" }
                                   << true << "V1.03" << 2 << "";
    QTest::newRow("chunking") << QStringList{ "p", "--sim-chunk", "0x1F" } << true << "V1.03" << 0 << "";
    QTest::newRow("unknown fault kind") << QStringList{ "p", "--sim-fault", "melt:7:1" } << false << "" << 0 << "";
    QTest::newRow("missing value") << QStringList{ "p", "--sim-version" } << false << "" << 0 << "";
    QTest::newRow("bad version") << QStringList{ "p", "--sim-version", "MAIN" } << false << "" << 0 << "";
    QTest::newRow("bad seed") << QStringList{ "p", "--sim-chunk", "seed" } << false << "" << 0 << "";
    // A single number is refused; quitWhenDone shows an accepted form, 0:0.
    QTest::newRow("bad flash times") << QStringList{ "p", "--sim-flash-ms", "0" } << false << "" << 0 << "";
    QTest::newRow("unknown option") << QStringList{ "p", "-r", "--bogus" } << false << "" << 0 << "";
    // Accepted by the command-line program, as traceOnlyWhenAsked uses it, but not here.
    QTest::newRow("the command line's option") << QStringList{ "p", "--simulate" } << false << "" << 0 << "";
    QTest::newRow("a bare word") << QStringList{ "p", "x" } << false << "" << 0 << "";
}

void tst_UpdaterApp::simulatorOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, ok);
    QFETCH(QString, mainVersion);
    QFETCH(int, faults);
    QFETCH(QString, log);

        QString error;
    TransportEnvironment environment(QStringLiteral("p"), QString(), Transports::simulatorDialog());
    QCOMPARE(environment.makeTransport(arguments, &error), ok);
    QCOMPARE(error.isEmpty(), ok);
    // After a refusal there are no settings to compare.
    if (!ok)
        return;
    // The log path is a fixed one outside any temporary folder, so whatever was created there has
    // to be removed by hand.
    if (!log.isEmpty())
        QFile::remove(log);
    // The cast is unchecked. It relies on the environment, built from Transports::simulatorDialog,
    // handing out a SimTransport.
    const SimConfig config = static_cast<SimTransport *>(environment.transport())->driver().config();
    QString main;
    for (const SimAreaVersion &a : config.areas) {
        if (a.name == "MAIN")
            main = QString::fromStdString(a.version);
    }
    QCOMPARE(main, mainVersion);
    QCOMPARE(int(config.faults.size()), faults);
    QCOMPARE(config.deviceLogPath, log);
}

void tst_UpdaterApp::secondCopyBringsFirstToFront_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("minimised") << "--probe-minimize";
    QTest::newRow("behind another window") << "--probe-cover";
}

void tst_UpdaterApp::secondCopyBringsFirstToFront()
{
    QFETCH(QString, how);
    Copy first(probe(), { how, QStringLiteral("--probe-quit-on-front") }, m_runtime->path());
    // Both waits come before the second copy: the first window has to be out of the way and ready
    // for use, or there would be nothing to bring forward.
    QTRY_VERIFY_WITH_TIMEOUT(first.saw(QStringLiteral("covered"), QStringLiteral("1")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(first.saw(QStringLiteral("button"), QStringLiteral("Start enabled")), 20000);
    // The first copy must not have reported the front before the second starts; otherwise the
    // report awaited below could have another cause.
    QVERIFY(!first.saw(QStringLiteral("front")));

    Copy second(probe(), {}, m_runtime->path());
    QVERIFY(second.process.waitForFinished(kEndsByItselfMs));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    // It made no window: the watcher that comes with the dialog never said a word.
    QCOMPARE(second.output(), QByteArray("exit 0\n"));

    QTRY_VERIFY_WITH_TIMEOUT(first.saw(QStringLiteral("front")), 10000);
    if (how == QLatin1String("--probe-minimize"))
        QVERIFY(first.saw(QStringLiteral("state"), QStringLiteral("normal")));
    // --probe-quit-on-front ends the first copy once it has come forward, and 1 is the code of a
    // copy that showed its dialog.
    QVERIFY(first.process.waitForFinished(kEndsByItselfMs));
    QCOMPARE(first.process.exitCode(), 1);
}

void tst_UpdaterApp::secondCopyWithoutAnswer()
{
    // This test holds the probe's lock and listens without ever answering.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    // The guard is built while XDG_RUNTIME_DIR points at the folder the second copy will get, and
    // under the name made from the probe's canonical path; if either differed, the two would not
    // meet and the second copy would open a dialog.
    InstanceGuard holder(InstanceGuard::mutexName(QFileInfo(probe()).canonicalFilePath()));
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(holder.acquire(), InstanceGuard::Result::Acquired);
    QLocalServer silent;
    QVERIFY(silent.listen(holder.serverPath()));

    Copy second(probe(), {}, m_runtime->path());
    // Being left unanswered does not turn the second copy into a first one: it still gives way
    // with 0 and shows nothing.
    QVERIFY(second.process.waitForFinished(kEndsByItselfMs));
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(second.output(), QByteArray("exit 0\n"));
}

void tst_UpdaterApp::secondCopyOfTheProduct()
{
    // The simulator build of the program itself: the second start hands over, the first runs on.
    const QString program = QStringLiteral(KT_UPDATER_SIM_PATH);
    Copy first(program, {}, m_runtime->path());
    QVERIFY(first.process.waitForStarted(5000));
    QDir runtime(m_runtime->path());
    // This program is not the probe and reports no events, so the socket file in the runtime
    // folder tells that the first copy is ready to be asked. QDir lists sockets only with the
    // System filter.
    QTRY_VERIFY_WITH_TIMEOUT(!runtime.entryList({ QStringLiteral("*.sock") }, QDir::System).isEmpty(), 20000);

    // Given -r, the second copy must still give way and not begin a run of its own.
    Copy second(program, { QStringLiteral("-r") }, m_runtime->path());
    QVERIFY(second.process.waitForFinished(kEndsByItselfMs));
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY(second.process.readAllStandardOutput().isEmpty());
    QCOMPARE(first.process.state(), QProcess::Running);
}

void tst_UpdaterApp::staleLockDoesNotBlock()
{
    {
        Copy crashed(probe(), {}, m_runtime->path());
        QTRY_VERIFY_WITH_TIMEOUT(crashed.saw(QStringLiteral("button"), QStringLiteral("Start enabled")), 20000);
        // kill sends SIGKILL, which a program cannot catch, so nothing it holds is tidied up.
        crashed.process.kill();
        QVERIFY(crashed.process.waitForFinished(5000));
        QCOMPARE(crashed.process.exitStatus(), QProcess::CrashExit);
    }
    // What it held is still on disk.
    QDir runtime(m_runtime->path());
    QCOMPARE(runtime.entryList({ QStringLiteral("*.lock") }, QDir::Files).size(), 1);
    QCOMPARE(runtime.entryList({ QStringLiteral("*.sock") }, QDir::System).size(), 1);

    Copy next(probe(), { QStringLiteral("--probe-quit-when-ready") }, m_runtime->path());
    QVERIFY(next.process.waitForFinished(20000));
    // 1, not 0: the leftovers did not make this copy believe that another was running.
    QCOMPARE(next.process.exitCode(), 1);
    QVERIFY(next.saw(QStringLiteral("shown")));

    // And it answers a further copy again.
    Copy holder(probe(), { QStringLiteral("--probe-minimize"), QStringLiteral("--probe-quit-on-front") },
                m_runtime->path());
    // The holder has to be in place before the asker starts, or the asker would become the first
    // copy itself. Both use the folder that went through the crash.
    QTRY_VERIFY_WITH_TIMEOUT(holder.saw(QStringLiteral("covered"), QStringLiteral("1")), 20000);
    Copy asker(probe(), {}, m_runtime->path());
    QVERIFY(asker.process.waitForFinished(kEndsByItselfMs));
    QCOMPARE(asker.process.exitCode(), 0);
    QVERIFY(holder.process.waitForFinished(kEndsByItselfMs));
    QVERIFY(holder.saw(QStringLiteral("front")));
}

void tst_UpdaterApp::copiesInTwoFoldersRunTogether()
{
    // Declared before the copies, so it is destroyed after them and no program file is removed
    // while its process runs.
    QTemporaryDir folders;
    QVERIFY(folders.isValid());
    const QString one = folders.filePath(QStringLiteral("one/updaterprobe"));
    const QString two = folders.filePath(QStringLiteral("two/updaterprobe"));
    QVERIFY(QDir().mkpath(QFileInfo(one).path()));
    QVERIFY(QDir().mkpath(QFileInfo(two).path()));
    // Real copies, because the lock name comes from the canonical path and a link would lead back
    // to the same file. QFile::copy carries the permissions over, so the copies can be executed.
    QVERIFY(QFile::copy(probe(), one));
    QVERIFY(QFile::copy(probe(), two));

    Copy first(one, {}, m_runtime->path());
    QTRY_VERIFY_WITH_TIMEOUT(first.saw(QStringLiteral("button"), QStringLiteral("Start enabled")), 20000);
    // Both get the same runtime folder, so only their paths keep the locks apart.
    Copy second(two, { QStringLiteral("--probe-quit-when-ready") }, m_runtime->path());
    QVERIFY(second.process.waitForFinished(20000));
    QCOMPARE(second.process.exitCode(), 1);
    QVERIFY(second.saw(QStringLiteral("shown")));
    QCOMPARE(first.process.state(), QProcess::Running);
}

void tst_UpdaterApp::argumentIsRefused_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    const QString product = QStringLiteral(KT_UPDATER_PATH);
    const QString simulator = QStringLiteral(KT_UPDATER_SIM_PATH);
    const auto unknown = [](const char *argument) { return QStringLiteral("unknown argument '%1'. Try --help.").arg(argument); };
    // -r is valid and asks for an automatic run, so the row shows that one unknown word is enough
    // to stop everything.
    QTest::newRow("product, the simulator's switch") << product << QStringList{ "-r", "--simulate" } << unknown("--simulate");
    QTest::newRow("product, unknown option") << product << QStringList{ "--bogus" } << unknown("--bogus");
    QTest::newRow("product, simulator option") << product << QStringList{ "--sim-version", "MAIN=V1.04" }
                                               << unknown("--sim-version");
    QTest::newRow("simulator, unknown option") << simulator << QStringList{ "-r", "--bogus" } << unknown("--bogus");
    // The first unknown word is the one named; its value 1-1 is not mentioned.
    QTest::newRow("simulator, the command line's option") << simulator << QStringList{ "--device", "1-1" }
                                                          << unknown("--device");
    QTest::newRow("product, image not there") << product << QStringList{ "--image", "/nonexistent/x.udf" }
                                              << "cannot read /nonexistent/x.udf: No such file or directory";
    QTest::newRow("product, malformed interface") << product << QStringList{ "--usb-interface", "1:sysex" }
                                                  << "--usb-interface needs N, N:midi or N:raw, N an interface number";
}

// Nothing the program does not know, or cannot use, may steer it, least of all towards real hardware.
void tst_UpdaterApp::argumentIsRefused()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    Copy copy(program, arguments, m_runtime->path());
    QVERIFY(copy.process.waitForFinished(20000));
    QCOMPARE(copy.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(copy.process.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(copy.process.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral(": %1\n").arg(said)), qPrintable(err));
    QVERIFY(copy.output().isEmpty());
}

// Without the file it names, the dialog would look for a device instead.
void tst_UpdaterApp::theDialogWritesTheImageNamed()
{
    const QString image = m_runtime->filePath(QStringLiteral("broken.udf"));
    QFile file(image);
    // The content is no usable image, but the file can be opened, so the run gets as far as
    // judging its data.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("MMPFUPDD, but nothing after it") > 0);
    file.close();
    Copy copy(QStringLiteral(KT_UPDATER_PATH), {QStringLiteral("-r"), QStringLiteral("-q"), QStringLiteral("--image"), image},
              m_runtime->path());
    QVERIFY(copy.process.waitForFinished(20000));
    // The same code as for a dialog that ended in any other way; the error text has to tell the
    // outcomes apart.
    QCOMPARE(copy.process.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(copy.process.readAllStandardError());
    QVERIFY2(err.contains(QLatin1String("Error: Update data is corrupted.\n")), qPrintable(err));
    // This text would show that the program had gone looking for a device instead of stopping at
    // the named file.
    QVERIFY2(!err.contains(QLatin1String("not detected")), qPrintable(err));
}

void tst_UpdaterApp::quitWhenDone_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    QTest::addColumn<bool>("completed");

    const QString name = QFileInfo(QStringLiteral(KT_UPDATER_SIM_PATH)).fileName();
    // Completed, up to date and failed all end with 1, so the error text and the device's state
    // file have to tell them apart.
    QTest::newRow("completed") << QStringList{ "-r", "-q", "--sim-flash-ms", "0:0" } << 1 << "" << true;
    QTest::newRow("already the latest, long form")
        << QStringList{ "-R", "--quit-when-done", "--sim-version", "MAIN=V1.04" } << 1
        << message(UpdaterTexts::MsgLatestInstalled) << false;
    // The device refuses the update-mode entry.
    QTest::newRow("failed") << QStringList{ "-r", "-q", "--sim-fault", "status:2:1" } << 1
                            << message(UpdaterTexts::MsgUpdateFailed) << false;
    // Refused as a usage error, hence 2. The message begins with the program's file name, which is
    // why name is taken from the path.
    QTest::newRow("without -r") << QStringList{ "-q" } << 2 << name + ": --quit-when-done needs -r. Try --help.\n"
                                << false;
}

// A run nobody watches ends by itself, whichever way it ends, and says how on standard error
// unless it completed; a completed one has first seen the device back with the new firmware.
void tst_UpdaterApp::quitWhenDone()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QFETCH(bool, completed);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The simulated device keeps its state here, so the result can be checked after the process
    // has ended.
    const QString state = work.filePath(QStringLiteral("device.json"));
    Copy run(QStringLiteral(KT_UPDATER_SIM_PATH), arguments + QStringList{ "--sim-state", state },
             m_runtime->path());
    QVERIFY(run.process.waitForFinished(90000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), exitCode);
    // Compared in full, so a completed run must leave the error stream empty apart from the
    // platform's own line.
    QCOMPARE(errorText(run.process), err);
    if (completed)
        QCOMPARE(deviceIn(state), QStringLiteral("normal V1.04"));
}

void tst_UpdaterApp::signalWhileWritingWaitsForTheRun_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("interrupt") << int(SIGINT);
    QTest::newRow("terminate") << int(SIGTERM);
    QTest::newRow("hang-up") << int(SIGHUP);
}

// The signal a logout sends while the flash is written: the run carries on to the device back
// with its new firmware, and then the dialog, which no -q asked to, ends by itself.
void tst_UpdaterApp::signalWhileWritingWaitsForTheRun()
{
    QFETCH(int, signalNumber);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString state = work.filePath(QStringLiteral("device.json"));
    // Slower sectors than the default, so that the writing outlasts the test's reaction.
    Copy run(QStringLiteral(KT_UPDATER_SIM_PATH),
             { "-r", "--verbose", "--sim-flash-ms", "100:60", "--sim-state", state }, m_runtime->path());
    QByteArray err;
    QVERIFY(traceReaches(run.process, &err, { "---> request -- eCmd_UpdateDataTransmit" }, 60000));
    // Checks the premise: if the restart had already been asked for, the signal would arrive
    // outside the writing and prove nothing.
    QVERIFY2(!err.contains(kRestartRequest), "the writing ended before the signal");
    const qint64 pid = run.process.processId();
    QVERIFY(pid > 0); // 0 would reach the whole process group
    // Marks how much had been read before the signal, so the search below skips any earlier text.
    const qsizetype signalledAt = err.size();
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);

    QVERIFY(run.process.waitForFinished(90000));
    err += run.process.readAllStandardError();
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    // A normal exit with the shell's convention for signals: 130 for SIGINT, 143 for SIGTERM, 129
    // for SIGHUP. The process must not die of the signal itself.
    QCOMPARE(run.process.exitCode(), 128 + signalNumber);
    // After the signal, the restart and the versions read from the device back from it.
    const qsizetype restart = err.indexOf(kRestartRequest, signalledAt);
    QVERIFY2(restart > 0, err.right(2000).constData());
    // The versions notice from the start of the run does not count; only one after the restart
    // shows that the device came back.
    QVERIFY(err.indexOf(kVersionsNotified, restart) > 0);
    QVERIFY(!err.contains(UpdaterTexts::kMessages[UpdaterTexts::MsgUpdateFailed]));
    QCOMPARE(deviceIn(state), QStringLiteral("normal V1.04"));
}

void tst_UpdaterApp::signalOutsideWritingEndsAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<QByteArray>>("signalAfter");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("device");
    // The versions reply comes 6 s late: the signal arrives while the dialog waits for it.
    QTest::newRow("identifying") << QStringList{ "-r", "--sim-fault", "delay:1:1" }
                                 << QList<QByteArray>{ "---> request -- eCmd_VersionNumber" } << int(SIGTERM)
                                 << "normal V1.03";
    // Without -r the dialog waits for a click after the versions are read, and the device keeps
    // V1.03.
    QTest::newRow("ready, nobody pressed Start") << QStringList{} << QList<QByteArray>{ kVersionsNotified }
                                                 << int(SIGINT) << "normal V1.03";
    // The notice must follow the restart request; the one from the start of the run would be too
    // early. By then the new version is on the device, hence V1.04.
    QTest::newRow("completed, left open") << QStringList{ "-r" }
                                          << QList<QByteArray>{ kRestartRequest, kVersionsNotified } << int(SIGHUP)
                                          << "normal V1.04";
}

// Before and after the writing the dialog is not in the way: the signal ends it, and the run with it.
void tst_UpdaterApp::signalOutsideWritingEndsAtOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<QByteArray>, signalAfter);
    QFETCH(int, signalNumber);
    QFETCH(QString, device);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString state = work.filePath(QStringLiteral("device.json"));
    Copy run(QStringLiteral(KT_UPDATER_SIM_PATH), arguments + QStringList{ "--verbose", "--sim-state", state },
             m_runtime->path());
    QByteArray err;
    QVERIFY(traceReaches(run.process, &err, signalAfter, 60000));
    const qint64 pid = run.process.processId();
    QVERIFY(pid > 0);
    const qsizetype signalledAt = err.size();
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);

    QVERIFY(run.process.waitForFinished(30000));
    // What was still in the pipe has to be added before the text after signalledAt is judged.
    err += run.process.readAllStandardError();
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 128 + signalNumber);
    // Nothing more was asked of the device: no answer awaited, no update started.
    QVERIFY2(!err.mid(signalledAt).contains("---> request"), err.mid(signalledAt).constData());
    // The state must match the stage reached: still V1.03 if the signal came before any writing,
    // V1.04 after a completed run.
    QCOMPARE(deviceIn(state), device);
}

void tst_UpdaterApp::traceOnlyWhenAsked_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("traced");
    QTest::addColumn<QString>("err");

    const QString dialog = QStringLiteral(KT_UPDATER_SIM_PATH);
    const QString cli = QStringLiteral(KT_UPDATE_PATH);
    const QString latest = message(UpdaterTexts::MsgLatestInstalled);
    const QStringList cliRun = { "versions", "--simulate" };
    // Switches the trace on from outside, without an argument. The value itself holds an equals
    // sign, which Copy keeps.
    const QStringList rules = { "QT_LOGGING_RULES=kt48xvlq.trace.debug=true" };
    QTest::newRow("dialog") << dialog << kUpToDate << QStringList() << false << latest;
    QTest::newRow("dialog, --verbose") << dialog << kUpToDate + QStringList{ "--verbose" } << QStringList() << true
                                       << latest;
    QTest::newRow("dialog, logging rules") << dialog << kUpToDate << rules << true << latest;
    QTest::newRow("command line") << cli << cliRun << QStringList() << false << "";
    QTest::newRow("command line, --verbose") << cli << cliRun + QStringList{ "--verbose" } << QStringList() << true
                                             << "";
    QTest::newRow("command line, logging rules") << cli << cliRun << rules << true << "";
}

// The trace is for developers: off unless --verbose or the logging rules ask for it, and then
// its lines are as the engine writes them. What a person must read is there either way.
void tst_UpdaterApp::traceOnlyWhenAsked()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(bool, traced);
    QFETCH(QString, err);
    Copy run(program, arguments, m_runtime->path(), environment);
    QVERIFY(run.process.waitForFinished(60000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    const QString text = errorText(run.process);
    // Without the trace the error stream must hold the expected message and nothing else.
    if (!traced) {
        QCOMPARE(text, err);
        return;
    }
    // Whole lines are compared, so a prefix or time stamp in front of a trace line would fail.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const char *line : { "*** process -- eProcess_VersionNumberRequest", "---> request -- eCmd_VersionNumber",
                              "<--- notify -- eCmd_VersionNumber" })
        QVERIFY2(lines.contains(QLatin1String(line)), line);
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString &l) { return l.startsWith("  RX: F0 43 "); }));
    // The message for the person comes last, after the trace. For the command line err is empty,
    // and the check then passes with whatever trace there is.
    QVERIFY2(text.endsWith(err), qPrintable(text.right(200)));
}

void tst_UpdaterApp::withoutDesktopSession_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("refused");

    const QString simulator = QStringLiteral(KT_UPDATER_SIM_PATH);
    // Bare names, which Copy removes; that includes the offscreen setting it has itself put in.
    const QStringList none = { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" };
    QTest::newRow("nothing set") << simulator << kUpToDate << none << true;
    // Set but empty counts as no platform chosen.
    QTest::newRow("empty platform variable") << simulator << kUpToDate
                                             << QStringList{ "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=" } << true;
    QTest::newRow("the product") << QStringLiteral(KT_UPDATER_PATH) << QStringList{ "-r" } << none << true;
    QTest::newRow("platform variable") << simulator << kUpToDate
                                       << QStringList{ "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen" }
                                       << false;
    // The variable is gone, so only the argument selects the platform.
    QTest::newRow("platform argument") << simulator << QStringList{ "-platform", "offscreen" } + kUpToDate << none
                                       << false;
    QTest::newRow("platform argument, two dashes") << simulator << kUpToDate + QStringList{ "--platform", "offscreen" }
                                                   << none << false;
}

// Without a display the dialog says in one line what to use instead, rather than Qt's abort and
// its advice to reinstall; a platform chosen on purpose still runs.
void tst_UpdaterApp::withoutDesktopSession()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(bool, refused);
    Copy run(program, arguments, m_runtime->path(), environment);
    QVERIFY(run.process.waitForFinished(60000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    const QString err = errorText(run.process);
    // The up-to-date message and code 1 show that the dialog ran its course on the chosen
    // platform.
    if (!refused) {
        QCOMPARE(run.process.exitCode(), 1);
        QCOMPARE(err, message(UpdaterTexts::MsgLatestInstalled));
        return;
    }
    QCOMPARE(run.process.exitCode(), 2);
    // The whole text is compared, so a further line from Qt would fail the test.
    QCOMPARE(err, QFileInfo(program).fileName()
                     + QStringLiteral(": the dialog needs a desktop session, and none was found (DISPLAY and "
                                      "WAYLAND_DISPLAY are unset); kt48xvlq-update updates the device without one.\n"));
    QVERIFY(run.output().isEmpty());
}

void tst_UpdaterApp::wholeRunWithAutoStartAtRealTime()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString log = work.filePath(QStringLiteral("device.log"));
    Copy run(probe(), { QStringLiteral("-r"), QStringLiteral("--probe-close-when-done"),
                        QStringLiteral("--device-log"), log },
             m_runtime->path());
    // The run keeps the product's real waiting times, so it is given longer than the other copies.
    QVERIFY(run.process.waitForFinished(150000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 1);

    // All output is taken once, after the end, because the lambda below returns pointers into this
    // list.
    const QList<ProbeLine> lines = run.lines();
    // Finds the first line with exactly this kind and detail, or null. The match is exact, so ":
    // V1.03 -> V1.04" does not find the same row with "updating..." behind it.
    const auto first = [&](const QString &what, const QString &detail) -> const ProbeLine * {
        for (const ProbeLine &l : lines) {
            if (l.what == what && l.detail == detail)
                return &l;
        }
        return nullptr;
    };

    // Only the non-empty texts, in order: a status repeated or left out changes the list.
    QStringList statuses;
    for (const ProbeLine &l : lines) {
        if (l.what == QLatin1String("status") && !l.detail.isEmpty())
            statuses << l.detail;
    }
    QCOMPARE(statuses, QStringList({ "Starting...", "Executing...", "Rebooting...", "Completed!" }));
    QVERIFY(std::none_of(lines.begin(), lines.end(), [](const ProbeLine &l) { return l.what == QLatin1String("box"); }));

    // Auto-start: the update starts about 200 ms after the rows appear, without a click.
    const ProbeLine *ready = first(QStringLiteral("row2"), QStringLiteral(": V1.03 -> V1.04"));
    const ProbeLine *starting = first(QStringLiteral("status"), QStringLiteral("Starting..."));
    QVERIFY(ready && starting);
    // The lower bound lies 20 ms below the nominal 200, and the upper one leaves room for a busy
    // machine: 210 ms passes, 100 or 1600 does not.
    QVERIFY2(starting->ms - ready->ms >= 180 && starting->ms - ready->ms < 1500,
             qPrintable(QString::number(starting->ms - ready->ms)));
    // With auto-start the button must not be offered at any time in the run.
    QVERIFY(!first(QStringLiteral("button"), QStringLiteral("Start enabled")));

    const ProbeLine *updating = first(QStringLiteral("row2"), QStringLiteral(": V1.03 -> V1.04 updating..."));
    const ProbeLine *updated = first(QStringLiteral("row2"), QStringLiteral(": V1.03 -> V1.04 updated."));
    const ProbeLine *executing = first(QStringLiteral("status"), QStringLiteral("Executing..."));
    const ProbeLine *rebooting = first(QStringLiteral("status"), QStringLiteral("Rebooting..."));
    const ProbeLine *done = first(QStringLiteral("row2"), QStringLiteral(": V1.04"));
    const ProbeLine *close = first(QStringLiteral("button"), QStringLiteral("Close enabled"));
    QVERIFY(updating && updated && executing && rebooting && done && close);
    QVERIFY(updating->ms <= updated->ms && updated->ms <= rebooting->ms && rebooting->ms <= done->ms);

    // The Main row blinks while its areas are written (the simulated transfer is short: the
    // cadence is measured in tst_updaterdlg) and is shown at the end.
    QStringList rowStates;
    qint64 firstHidden = -1;
    for (const ProbeLine &l : lines) {
        // Keeps only what lies between Executing and Rebooting, both ends included; blinking
        // outside that stretch is not examined.
        if (l.what != QLatin1String("main-row") || l.ms < executing->ms || l.ms > rebooting->ms)
            continue;
        rowStates << l.detail;
        if (firstHidden < 0 && l.detail == QLatin1String("hidden"))
            firstHidden = l.ms;
    }
    // An empty list also fails here, so last below is never called on one.
    QVERIFY2(firstHidden >= 0, qPrintable(rowStates.join(QLatin1Char(' '))));
    // The first change to hidden has to come 450 to 800 ms after Executing; 500 passes, while 200
    // or 1000 would not.
    QVERIFY2(firstHidden - executing->ms >= 450 && firstHidden - executing->ms <= 800,
             qPrintable(QString::number(firstHidden - executing->ms)));
    QCOMPARE(rowStates.last(), QStringLiteral("shown"));

    // The device took the update: after its restart it reported the new main version.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> logLines = file.readAll().split('\n');
    // Overwritten at each match, so after the loop it holds the last reply, the one given after
    // the restart.
    QByteArray lastVersions;
    for (const QByteArray &l : logLines) {
        // Version replies: "... D>H F0 43 10 3E 14 00 70 02 ..."
        if (l.contains("D>H F0 43 10 3E 14 00 70 02 "))
            lastVersions = l;
    }
    QVERIFY(!lastVersions.isEmpty());
    QVERIFY2(lastVersions.contains("4D 41 49 4E 00 00 00 00 56 31 2E 30 34"), lastVersions.constData());
}

void tst_UpdaterApp::screenshotTool()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QProcess tool;
    tool.start(QStringLiteral(KT_SCREENSHOTS_PATH), { out.path() });
    QVERIFY(tool.waitForFinished(120000));
    QCOMPARE(tool.exitCode(), 0);
    const char *dialogStates[] = { "1-identifying", "2-ready", "3-starting", "4-executing", "5-rebooting",
                                   "6-completed" };
    for (const char *name : dialogStates) {
        const QImage picture(out.filePath(QLatin1String(name) + QStringLiteral(".png")));
        // A picture that is missing or cannot be read has the size 0 by 0, so this one check
        // covers its presence as well.
        QVERIFY2(picture.size() == QSize(390, 208), name);
    }
    // For these only a readable picture is required; their size is left open.
    for (const char *name : { "about", "7-up-to-date", "8-failed", "9-not-found" }) {
        const QImage picture(out.filePath(QLatin1String(name) + QStringLiteral(".png")));
        QVERIFY2(!picture.isNull(), name);
    }
}

QTEST_MAIN(tst_UpdaterApp)
#include "tst_updaterapp.moc"
