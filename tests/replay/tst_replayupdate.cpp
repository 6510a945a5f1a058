// Whole runs of the engine recorded against the simulated device and played back to it by the
// replay: the same run again, the same failure again, and a changed image caught where it parts
// from the recording.
#include "driverinterface/model.h"
#include "connection/attacheddevices.h"
#include "replay/replaydriver.h"
#include "replay/replaysession.h"
#include "tests/engine/twoareaimage.h"
#include "tests/engine/updaterun.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// What a recorded run left: its log and how the engine saw it.
struct Recording
{
    QString logPath;
    QList<QPair<bool, int>> reports;
    QList<int> requests;
    int failedCommand = 0;
};

void copyOutcome(const UpdateRun &run, Recording *recording)
{
    recording->reports = run.reports;
    recording->requests = run.requests;
    recording->failedCommand = run.failedCommand;
}

// A device that has every area of the image, as the device reports it after the update.
bool reportsImageVersions(const CommandManager &engine)
{
    QStringList versions;
    for (const DeviceAreaVersion &entry : engine.deviceAreaVersions())
        versions << entry.name + QLatin1Char(' ') + entry.version;
    return versions.contains(QStringLiteral("MAIN V1.04")) && versions.contains(QStringLiteral("DICE V1.20"));
}

} // namespace

class TestReplayUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanUpdateReplays();
    void failedUpdateReplaysItsFailure();
    void changedImagePartsAtItsBlock();
    void restartReplaysAtRecordedTimes();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void record(const SimConfig &config, const QString &image, bool restartOnly, Recording *recording);
    void load(const Recording &recording, ReplaySession *session);
    QTemporaryDir m_dir;
    QString m_image;
};

void TestReplayUpdate::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("KT48XVLQ_LOCK_DIR", QFile::encodeName(m_dir.path()));
    m_image = path(QStringLiteral("image.udf"));
    QVERIFY(writeTwoAreaImage(m_image));
}

// Runs the engine against the simulated device with its log going to a file: a whole update, or
// identification and a restart.
void TestReplayUpdate::record(const SimConfig &config, const QString &image, bool restartOnly, Recording *recording)
{
    static int n = 0;
    SimConfig logged = config;
    logged.deviceLogPath = path(QStringLiteral("recorded%1.log").arg(++n));
    SimDriver driver(logged);
    QVERIFY(driver.logFileOpen());
    driver.install();
    UpdateRun run(kTableScale);
    run.identifyOnly = restartOnly;
    run.start(image);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    if (restartOnly) {
        run.finished = false;
        run.engine.startTask(eTask_Restart);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    }
    recording->logPath = logged.deviceLogPath;
    copyOutcome(run, recording);
}

void TestReplayUpdate::load(const Recording &recording, ReplaySession *session)
{
    QString error;
    QVERIFY2(session->load(recording.logPath, &error), qPrintable(error));
}

void TestReplayUpdate::cleanUpdateReplays()
{
    Recording recording;
    record(fastDevice(), m_image, false, &recording);
    QCOMPARE(recording.failedCommand, 0);
    ReplaySession session;
    load(recording, &session);

    ReplayDriver replay(std::move(session));
    replay.install();
    UpdateRun run(kTableScale);
    run.start(m_image);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, 0);
    // Completed: the versions read after the restart are the image's.
    QVERIFY(reportsImageVersions(run.engine));
    QCOMPARE(run.reports, recording.reports);
    QCOMPARE(run.requests, recording.requests);
    QTRY_VERIFY(replay.isComplete());
    QVERIFY2(!replay.hasDiverged(), qPrintable(replay.divergence()));
}

void TestReplayUpdate::failedUpdateReplaysItsFailure()
{
    SimConfig config = fastDevice();
    QVERIFY(config.addFault(QStringLiteral("vanish:7:4")));
    Recording recording;
    record(config, m_image, false, &recording);
    QCOMPARE(recording.failedCommand, int(eCmd_UpdateDataTransmit));
    ReplaySession session;
    load(recording, &session);
    // The recording ends with the device gone.
    ReplayStep step;
    DeviceLogEntry::Kind last = DeviceLogEntry::Kind::Note;
    while (session.next(&step))
        last = step.entry.kind;
    QCOMPARE(last, DeviceLogEntry::Kind::Left);
    load(recording, &session);

    ReplayDriver replay(std::move(session));
    replay.install();
    UpdateRun run(kTableScale);
    run.start(m_image);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    QCOMPARE(run.failedCommand, int(eCmd_UpdateDataTransmit));
    QCOMPARE(run.reports, recording.reports);
    QTRY_VERIFY(replay.isComplete());
    QVERIFY2(!replay.hasDiverged(), qPrintable(replay.divergence()));
}

void TestReplayUpdate::changedImagePartsAtItsBlock()
{
    Recording recording;
    record(fastDevice(), m_image, false, &recording);
    ReplaySession session;
    load(recording, &session);
    const QString changed = path(QStringLiteral("changed.udf"));
    QVERIFY(writeTwoAreaImage(changed, changedBlockImage()));

    ReplayDriver replay(std::move(session));
    replay.install();
    UpdateRun run(kTableScale);
    run.start(changed);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    // The device is gone at the changed block, and the update fails there.
    QCOMPARE(run.failedCommand, int(eCmd_UpdateDataTransmit));
    QVERIFY(replay.hasDiverged());
    QVERIFY(!replay.isComplete());

    const QStringList text = replay.divergence().split(QLatin1Char('\n'));
    QCOMPARE(text.size(), 4);
    const QRegularExpression first(QStringLiteral("^Host message (\\d+) differs from the recording at line (\\d+) "
                                                  "of the log: UpdateDataTransmit, block 2 of sector 0x51\\.$"));
    const QRegularExpressionMatch where = first.match(text[0]);
    QVERIFY2(where.hasMatch(), qPrintable(text[0]));
    QVERIFY(text[1].startsWith(QLatin1String("Recorded: ")));
    QVERIFY(text[2].startsWith(QLatin1String("Sent:     ")));
    // The block's data bytes 10 and 20 stand, packed seven into eight after the 13 bytes of
    // envelope, type and block number, at bytes 24 and 35.
    QCOMPARE(text[3], QStringLiteral("The first difference is at byte 24 (counted from 0)."));

    // The line named is the recorded message shown, and the host's message of that number.
    QFile log(recording.logPath);
    QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'));
    const int line = where.captured(2).toInt();
    QVERIFY(line >= 1 && line <= lines.size());
    const QString recorded = text[1].mid(10);
    QCOMPARE(lines[line - 1].section(QLatin1Char(' '), 1), QStringLiteral("H>D ") + recorded);
    QCOMPARE(int(lines.mid(0, line).filter(QStringLiteral(" H>D ")).size()), where.captured(1).toInt());

    // What was sent is the recorded message with those two bytes one up and one down.
    QStringList sent = recorded.split(QLatin1Char(' '));
    QCOMPARE(sent.value(24), QStringLiteral("48"));
    QCOMPARE(sent.value(35), QStringLiteral("0E"));
    sent[24] = QStringLiteral("49");
    sent[35] = QStringLiteral("0D");
    QCOMPARE(text[2].mid(10), sent.join(QLatin1Char(' ')));
}

void TestReplayUpdate::restartReplaysAtRecordedTimes()
{
    SimConfig config = fastDevice();
    config.restartDelayMs = 300;
    Recording recording;
    record(config, m_image, true, &recording);
    QCOMPARE(recording.failedCommand, 0);
    ReplaySession session;
    load(recording, &session);

    ReplayDriver replay(std::move(session), ReplayTiming::Recorded);
    replay.install();
    // What a second look at the device list sees over the run: the address of the device
    // listed, 0 while none is, each change once.
    QList<int> addresses;
    IUsbBulkPortService *service = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_UsbBulkPortService, nullptr, CLSCTX_INPROC_SERVER, IID_IUsbBulkPortService,
                              reinterpret_cast<void **>(&service)),
             S_OK);
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        std::vector<ListedDevice> devices;
        listDevices(service, Model::kVendorId, Model::kProductId, &devices);
        const int address = devices.empty() ? 0 : devices.front().identity.address;
        if (addresses.isEmpty() || addresses.last() != address)
            addresses.append(address);
    });
    poll.start(10);

    UpdateRun run(kTableScale);
    run.identifyOnly = true;
    run.start(m_image);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    run.finished = false;
    run.engine.startTask(eTask_Restart);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
    poll.stop();
    service->Release();

    QCOMPARE(run.failedCommand, 0);
    QCOMPARE(run.reports, recording.reports);
    QCOMPARE(addresses, (QList<int>{1, 0, 2}));
    QTRY_VERIFY(replay.isComplete());
    QVERIFY2(!replay.hasDiverged(), qPrintable(replay.divergence()));
}

QTEST_GUILESS_MAIN(TestReplayUpdate)
#include "tst_replayupdate.moc"
