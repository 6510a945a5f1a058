/*
 * Checks how a simulated device's state is saved, loaded and used to start a device. The helpers
 * build one rich state and one minimal JSON document, and refusal rows based on that document
 * change one part of it, so the error can be tied to that part. The file tests go through
 * SimStateFile or SimConfig::setStatePath(), while the last two put a state straight into
 * SimConfig and read back what SimDevice makes of it. All share one temporary folder, and
 * roundTrip() has to run before another test writes there.
 */
#include "sim/simconfig.h"
#include "sim/simdevice.h"
#include "sim/simstate.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// Covers the ends of the ranges, such as the highest 16-bit sector number at the largest length
// allowed. Outcome keys are indexes into areas, so 1 is MAIN and 2 is DICE; reordering the areas
// would move the outcomes.
SimState sampleState()
{
    SimState state;
    state.updateMode = true;
    state.areas = {{"BOOT", "V1.00"}, {"MAIN", ""}, {"DICE", "V1.10"}};
    state.outcomes[1] = {true, "V1.04"};
    state.outcomes[2] = {false, ""};
    state.flash[0x50] = ByteVector{0x00, 0xFF, 0x7F, 0x80};
    state.flash[0xFFFF] = ByteVector(SimStateFile::kMaxSectorLength, 0xA5);
    return state;
}

// AAEC decodes to the bytes 00 01 02. The helpers below replace one list and keep the others, so a
// replacement for areas needs an entry 0 for the outcome to stay in range.
QJsonObject validDocument()
{
    return QJsonObject{{"format", "kt48xvlq-sim-state"},
                       {"version", 1},
                       {"mode", "update"},
                       {"areas", QJsonArray{QJsonObject{{"name", "MAIN"}, {"version", "V1.03"}}}},
                       {"outcomes", QJsonArray{QJsonObject{{"area", 0}, {"complete", false}, {"version", ""}}}},
                       {"flash", QJsonArray{QJsonObject{{"sector", 80}, {"data", "AAEC"}}}}};
}

QJsonObject withArea(const QJsonObject &area)
{
    QJsonObject o = validDocument();
    o["areas"] = QJsonArray{area};
    return o;
}

QJsonObject withOutcome(const QJsonObject &outcome)
{
    QJsonObject o = validDocument();
    o["outcomes"] = QJsonArray{outcome};
    return o;
}

QJsonObject withSector(const QJsonObject &sector)
{
    QJsonObject o = validDocument();
    o["flash"] = QJsonArray{sector};
    return o;
}

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The simulated device's state file: what goes in comes out, anything else is refused whole,
// and a save replaces the old file only once the new one is complete.
class TestSimState : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(m_dir.isValid()); }
    void roundTrip();
    void missingFileIsTheFactoryState();
    void refusesWhatIsNotAState_data();
    void refusesWhatIsNotAState();
    void failedSaveKeepsTheOldFile_data();
    void failedSaveKeepsTheOldFile();
    void deviceStartsFromItsState();
    void powerCycle_data();
    void powerCycle();

private:
    QTemporaryDir m_dir;
};

// Expects the folder to hold nothing but round.json, so it has to stay the first slot that writes:
// Qt Test runs slots in declaration order, and later tests leave bad.json and kept.json behind.
void TestSimState::roundTrip()
{
    const QString path = m_dir.filePath(QStringLiteral("round.json"));
    const SimState saved = sampleState();
    QString error;
    QVERIFY2(SimStateFile::save(path, saved, &error), qPrintable(error));
    SimState loaded;
    bool exists = false;
    QVERIFY2(SimStateFile::load(path, &loaded, &exists, &error), qPrintable(error));
    QVERIFY(exists);
    QVERIFY(loaded == saved);
    // No temporary file is left beside it.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("round.json")});
}

void TestSimState::missingFileIsTheFactoryState()
{
    SimConfig config;
    QString error;
    QVERIFY2(config.setStatePath(m_dir.filePath(QStringLiteral("none.json")), &error), qPrintable(error));
    QVERIFY(!config.state);
    SimDevice device(config);
    QCOMPARE(device.mode(), SimDevice::Mode::Normal);
    QVERIFY(device.versions() == config.areas);
}

// Each row pairs file contents with a fragment the error must contain. The document is rebuilt
// before each edit, as faults would otherwise pile up and an earlier one could be reported
// instead.
void TestSimState::refusesWhatIsNotAState_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    QJsonObject o = validDocument();
    QTest::newRow("empty file") << QByteArray() << "illegal value";
    QTest::newRow("cut short") << json(o).left(json(o).size() / 2) << "";
    QTest::newRow("a list") << QByteArray("[]") << "not a JSON object";
    o = validDocument();
    o["format"] = "something-else";
    QTest::newRow("foreign format") << json(o) << "no \"format\"";
    o = validDocument();
    o["version"] = 2;
    QTest::newRow("newer version") << json(o) << "format version 2";
    o = validDocument();
    o["extra"] = 1;
    QTest::newRow("unknown field") << json(o) << "unknown field \"extra\"";
    o = validDocument();
    o["mode"] = "boot";
    QTest::newRow("unknown mode") << json(o) << "\"mode\"";
    o = validDocument();
    o.remove("flash");
    QTest::newRow("no flash") << json(o) << "\"flash\" is not a list";
    o = validDocument();
    o["areas"] = QJsonArray();
    QTest::newRow("no areas") << json(o) << "\"areas\"";
    QTest::newRow("area name too long") << json(withArea({{"name", "ABCDEFGHI"}, {"version", "V1"}})) << "\"name\"";
    QTest::newRow("area name empty") << json(withArea({{"name", ""}, {"version", "V1"}})) << "\"name\"";
    QTest::newRow("version not printable") << json(withArea({{"name", "MAIN"}, {"version", "V1\n"}})) << "\"version\"";
    QTest::newRow("version a number") << json(withArea({{"name", "MAIN"}, {"version", 1.03}})) << "\"version\"";
    o = validDocument();
    // The two names differ in case alone, so the duplicate check has to treat MAIN and main as one
    // area.
    o["areas"] = QJsonArray{QJsonObject{{"name", "MAIN"}, {"version", ""}}, QJsonObject{{"name", "main"}, {"version", ""}}};
    QTest::newRow("area twice") << json(o) << "appears twice";
    QTest::newRow("outcome for no area") << json(withOutcome({{"area", 1}, {"complete", true}, {"version", ""}})) << "\"area\"";
    QTest::newRow("outcome area -1") << json(withOutcome({{"area", -1}, {"complete", true}, {"version", ""}})) << "\"area\"";
    // A plain cast to int would turn 0.5 into the valid index 0, so the fraction has to be noticed
    // first.
    QTest::newRow("outcome area 0.5") << json(withOutcome({{"area", 0.5}, {"complete", true}, {"version", ""}})) << "\"area\"";
    QTest::newRow("complete not a bool") << json(withOutcome({{"area", 0}, {"complete", 1}, {"version", ""}})) << "\"complete\"";
    // One past 65535, the largest 16-bit number; a narrowing cast would wrap it to sector 0.
    QTest::newRow("sector 65536") << json(withSector({{"sector", 65536}, {"data", "AA=="}})) << "\"sector\"";
    QTest::newRow("sector not base64") << json(withSector({{"sector", 1}, {"data", "A*=="}})) << "base64";
    QTest::newRow("sector empty") << json(withSector({{"sector", 1}, {"data", ""}})) << "base64";
    // Well-formed base64 for one byte more than the limit, so the length is the one thing wrong;
    // it is expected under the same wording as bad base64.
    const QString tooLong = QString::fromLatin1(QByteArray(int(SimStateFile::kMaxSectorLength) + 1, 'x').toBase64());
    QTest::newRow("sector too long") << json(withSector({{"sector", 1}, {"data", tooLong}})) << "base64";
    o = validDocument();
    // The contents differ, 00 and 01, so it is the repeated number that is refused, not repeated
    // data.
    o["flash"] = QJsonArray{QJsonObject{{"sector", 1}, {"data", "AA=="}}, QJsonObject{{"sector", 1}, {"data", "AQ=="}}};
    QTest::newRow("sector twice") << json(o) << "sector 1 appears twice";
}

void TestSimState::refusesWhatIsNotAState()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString path = m_dir.filePath(QStringLiteral("bad.json"));
    QVERIFY(writeFile(path, bytes));

    SimConfig config;
    QString error;
    QVERIFY(!config.setStatePath(path, &error));
    QVERIFY2(error.startsWith(path + QStringLiteral(" is not a simulated device's state: ")), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(!config.state);
    QVERIFY(config.statePath.isEmpty());
}

void TestSimState::failedSaveKeepsTheOldFile_data()
{
    QTest::addColumn<int>("sectorLength");
    // Past the file's write buffer the write itself comes up short; within it, only the flush
    // before the rename fails.
    QTest::newRow("fails in a write") << int(SimStateFile::kMaxSectorLength);
    // 6000 bytes make 8000 base64 characters, well past the 4096-byte limit set in the test yet
    // small enough to wait in the write buffer.
    QTest::newRow("fails in the last flush") << 6000;
}

void TestSimState::failedSaveKeepsTheOldFile()
{
    QFETCH(int, sectorLength);
    const QString path = m_dir.filePath(QStringLiteral("kept.json"));
    QString error;
    QVERIFY(SimStateFile::save(path, sampleState(), &error));

    // A disk that fills up half-way through the new file, for root as for anyone.
    SimState changed = sampleState();
    // In the first row the resize below keeps the full length, so this flag is the one difference
    // from the saved state. Without it the final comparison could not tell old content from new.
    changed.updateMode = false;
    changed.flash[0xFFFF].resize(std::size_t(sectorLength));
    rlimit before {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Lowers the soft limit alone: an unprivileged process may raise it again up to the untouched
    // hard limit, which the restore below depends on.
    small.rlim_cur = 4096;
    // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write fails with an error that save() can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = SimStateFile::save(path, changed, &error);
    // Put back before the result is checked, because a failing QVERIFY returns at once and would
    // leave the limit on for later tests.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!saved);
    QVERIFY2(error.startsWith(QStringLiteral("cannot write the simulated device's state ") + path), qPrintable(error));
    SimState loaded;
    bool exists = false;
    QVERIFY2(SimStateFile::load(path, &loaded, &exists, &error), qPrintable(error));
    QVERIFY(loaded == sampleState());
    // The pattern also catches a leftover whose name merely begins with kept.json, and skips the
    // bad.json of an earlier test.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("kept.json*")}, QDir::Files), QStringList{QStringLiteral("kept.json")});
}

// Without powerCycle set, the device resumes where the state left off: update mode and outcomes
// survive, unlike in powerCycle() below.
void TestSimState::deviceStartsFromItsState()
{
    SimConfig config;
    config.state = sampleState();
    SimDevice device(config);
    QCOMPARE(device.mode(), SimDevice::Mode::Update);
    QVERIFY(device.state() == sampleState());
    QCOMPARE(device.flashSector(0x50), (ByteVector{0x00, 0xFF, 0x7F, 0x80}));
}

void TestSimState::powerCycle_data()
{
    QTest::addColumn<bool>("updateMode");
    QTest::addColumn<bool>("mainComplete");
    QTest::addColumn<QString>("mainVersion");
    QTest::addColumn<bool>("bootsUpdateMode");

    // Whatever mode it was in, the device boots its firmware when every area is whole.
    QTest::newRow("normal, untouched") << false << true << "" << false;
    QTest::newRow("update mode, nothing written") << true << true << "" << false;
    QTest::newRow("update mode, MAIN confirmed") << true << true << "V1.04" << false;
    QTest::newRow("update mode, MAIN partly programmed") << true << false << "" << true;
}

void TestSimState::powerCycle()
{
    QFETCH(bool, updateMode);
    QFETCH(bool, mainComplete);
    QFETCH(QString, mainVersion);
    QFETCH(bool, bootsUpdateMode);

    SimConfig config;
    SimState state;
    state.updateMode = updateMode;
    state.areas = {{"BOOT", "V1.00"}, {"MAIN", "V1.03"}, {"DICE", "V1.10"}};
    // An outcome only exists once a sector of the area was programmed.
    if (!mainVersion.isEmpty() || !mainComplete) {
        // A complete outcome hands its version to the area: MAIN starts blank here and reads V1.04
        // afterwards. An incomplete one leaves it blank, and the device comes up in update mode.
        state.areas[1].version.clear();
        state.outcomes[1] = {mainComplete, mainVersion.toStdString()};
    }
    config.state = state;
    config.powerCycle = true;
    SimDevice device(config);

    QCOMPARE(device.mode(), bootsUpdateMode ? SimDevice::Mode::Update : SimDevice::Mode::Normal);
    const std::string expectedMain = state.outcomes.count(1) ? mainVersion.toStdString() : "V1.03";
    QCOMPARE(device.versions()[1].version, expectedMain);
    // The start uses up the outcomes even when MAIN is incomplete, and coming up in update mode
    // this way owes no entry report, as no request asked for one.
    QVERIFY(device.state().outcomes.empty());
    QVERIFY(!device.entryReportPending());
}

QTEST_GUILESS_MAIN(TestSimState)
#include "tst_simstate.moc"
