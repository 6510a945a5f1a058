// Device log lines read back, and recorded sessions loaded from them.
#include "transportkit/devicelog.h"
#include "replay/replaysession.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Checks the reading of device logs at two levels: DeviceLog::parseLine takes one line to an
// entry, and ReplaySession::load takes a whole file to the steps that next() hands out. The line
// tests compare an entry or part of an error text, and one of them feeds the log's own output back
// to the parser. The file tests write their text into a temporary directory first and also cover
// rules that span lines, such as no messages while the device is away. Kind is declared a metatype
// so that it can be a column of test data.
Q_DECLARE_METATYPE(DeviceLogEntry::Kind)

namespace {

using Kind = DeviceLogEntry::Kind;

// Every step the session gives, from where it stands.
std::vector<ReplayStep> stepsOf(ReplaySession &session)
{
    std::vector<ReplayStep> steps;
    ReplayStep step;
    // next() moves the session on, so after this the session stands at its end.
    while (session.next(&step))
        steps.push_back(step);
    return steps;
}

// Takes the digits with or without spaces between them. An empty text gives an empty vector, as
// entries without bytes need.
ByteVector hexBytes(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(text);
    return ByteVector(raw.begin(), raw.end());
}

} // namespace

class TestReplaySession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsGoodLines_data();
    void readsGoodLines();
    void refusesMalformedLines_data();
    void refusesMalformedLines();
    void readsWhatTheLogWrites();
    void loadsAnOldLogSkippingNotes();
    void loadsDeparturesAndArrivals();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void refusesWhatCannotBeRead_data();
    void refusesWhatCannotBeRead();

private:
    QString write(const QByteArray &text);
    QTemporaryDir m_dir;
};

void TestReplaySession::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Returns the path of a new file holding the text, or an empty string if it could not be written.
// The QFile closes as the function returns, so the content is on file before the caller loads it.
QString TestReplaySession::write(const QByteArray &text)
{
    // A test may write several files, and each gets its own name.
    static int n = 0;
    const QString path = m_dir.filePath(QStringLiteral("session%1.log").arg(++n));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    return path;
}

void TestReplaySession::readsGoodLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("bytes"); // hex

    QTest::newRow("host to device") << QByteArray("12 H>D F0 43 30 3E 14 00 70 01 F7") << qint64(12)
                                    << Kind::HostToDevice << QByteArray("F043303E14007001F7");
    QTest::newRow("device to host, lower case") << QByteArray("0 D>H f0 0a f7") << qint64(0) << Kind::DeviceToHost
                                                << QByteArray("F00AF7");
    // The parser asks for at least one byte, not for a whole message from F0 to F7.
    QTest::newRow("one byte") << QByteArray("3 H>D F0") << qint64(3) << Kind::HostToDevice << QByteArray("F0");
    QTest::newRow("departure") << QByteArray("5 -- device left") << qint64(5) << Kind::Left << QByteArray();
    QTest::newRow("arrival") << QByteArray("7 -- device arrived") << qint64(7) << Kind::Arrived << QByteArray();
    QTest::newRow("other note") << QByteArray("9 -- a write of 4 bytes failed") << qint64(9) << Kind::Note
                                << QByteArray();
    // Only the exact text counts as a departure. With more words after it the line is an ordinary
    // note.
    QTest::newRow("note about a departure is no departure")
            << QByteArray("9 -- device left early") << qint64(9) << Kind::Note << QByteArray();
    QTest::newRow("empty note") << QByteArray("9 -- ") << qint64(9) << Kind::Note << QByteArray();
    // A carriage return at the end is dropped, so lines split from a file with CRLF endings can be
    // read.
    QTest::newRow("carriage return") << QByteArray("4 D>H F0 F7\r") << qint64(4) << Kind::DeviceToHost
                                     << QByteArray("F0F7");
    // Fifteen digits are the most a time may have. The refused lines include one of sixteen.
    QTest::newRow("longest time") << QByteArray("999999999999999 -- device left") << qint64(999999999999999)
                                  << Kind::Left << QByteArray();
}

void TestReplaySession::readsGoodLines()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, ms);
    QFETCH(Kind, kind);
    QFETCH(QByteArray, bytes);
    DeviceLogEntry entry;
    // The entries for notes, departures and arrivals expect no bytes, so a parser that left old
    // ones in place would fail here.
    entry.bytes = { 0x55 }; // replaced
    std::string error;
    QVERIFY2(DeviceLog::parseLine(line.toStdString(), &entry, &error), error.c_str());
    QCOMPARE(entry.ms, ms);
    QCOMPARE(entry.kind, kind);
    QCOMPARE(entry.bytes, hexBytes(bytes.constData()));
}

// Columns in the errors count from 1 within the byte text, not the line: in "F0 4" the lone 4
// stands at column 4. Each byte is looked for at a fixed step of three characters, so two spaces
// after F0 make the next pair " F", also at column 4.
void TestReplaySession::refusesMalformedLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error"); // part of the error

    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("no time") << QByteArray("H>D F0 F7") << "time";
    QTest::newRow("negative time") << QByteArray("-5 H>D F0 F7") << "time";
    QTest::newRow("time too long") << QByteArray("1234567890123456 H>D F0 F7") << "more than 15 digits";
    // Everything after the time that fits none of the known forms gets the same error, which names
    // the forms expected.
    QTest::newRow("time alone") << QByteArray("12") << "H>D";
    QTest::newRow("unknown direction") << QByteArray("12 X>Y F0 F7") << "H>D";
    QTest::newRow("two spaces after the time") << QByteArray("12  H>D F0 F7") << "H>D";
    QTest::newRow("note without its space") << QByteArray("12 --device left") << "H>D";
    QTest::newRow("direction without bytes") << QByteArray("12 H>D") << "H>D";
    QTest::newRow("no bytes") << QByteArray("12 D>H ") << "no bytes";
    QTest::newRow("odd digit") << QByteArray("12 H>D F0 4") << "\"4\" at column 4";
    QTest::newRow("not hex") << QByteArray("12 H>D F0 G7") << "\"G7\" at column 4";
    QTest::newRow("two spaces") << QByteArray("12 H>D F0  F7") << "\" F\" at column 4";
    QTest::newRow("no space") << QByteArray("12 H>D F0F7") << "single spaces";
    QTest::newRow("trailing space") << QByteArray("12 H>D F0 F7 ") << "ends in a space";
    // The length is given because a QByteArray made from the literal alone would end at the zero
    // byte.
    QTest::newRow("zero byte") << QByteArray("12 H>D F0 \0 F7", 15) << "at column 4";
}

void TestReplaySession::refusesMalformedLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    DeviceLogEntry entry;
    // A value the line does not hold, to show that a refused line leaves the caller's entry as it
    // was.
    entry.ms = 77;
    std::string why;
    QVERIFY(!DeviceLog::parseLine(line.toStdString(), &entry, &why));
    QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
    QCOMPARE(entry.ms, qint64(77)); // untouched
}

// The round trip: what DeviceLog writes, parseLine has to give back with the same kind and bytes.
// Times are not compared, as they come from the log's own clock.
void TestReplaySession::readsWhatTheLogWrites()
{
    DeviceLog log;
    log.hostToDevice({ 0xF0, 0x01, 0xF7 });
    log.deviceLeft();
    log.deviceArrived();
    log.deviceToHost({ 0xF0, 0x7F, 0xF7 });
    log.note("bytes lost");
    const std::vector<std::string> lines = log.lines();
    // Checked before the loop, whose index also runs over the two arrays of five expected values.
    QCOMPARE(lines.size(), std::size_t(5));
    const Kind kinds[] = { Kind::HostToDevice, Kind::Left, Kind::Arrived, Kind::DeviceToHost, Kind::Note };
    const ByteVector bytes[] = { { 0xF0, 0x01, 0xF7 }, {}, {}, { 0xF0, 0x7F, 0xF7 }, {} };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        DeviceLogEntry entry;
        std::string error;
        QVERIFY2(DeviceLog::parseLine(lines[i], &entry, &error), error.c_str());
        QCOMPARE(entry.kind, kinds[i]);
        QCOMPARE(entry.bytes, bytes[i]);
    }
}

// Four lines give three steps: the note about the failed read is no step, but it still counts as a
// line.
void TestReplaySession::loadsAnOldLogSkippingNotes()
{
    const QString path = write("0 H>D F0 43 30 3E 14 00 70 02 F7\n"
                               "4 -- a read failed with 3 bytes\n"
                               "6 D>H F0 43 10 3E 14 00 70 02 00 F7\n"
                               "1500 H>D F0 43 30 3E 14 00 70 01 F7\n");
    ReplaySession session;
    QString error;
    QVERIFY2(session.load(path, &error), qPrintable(error));
    const std::vector<ReplayStep> steps = stepsOf(session);
    QCOMPARE(steps.size(), std::size_t(3));
    QCOMPARE(steps[0].entry.kind, Kind::HostToDevice);
    QCOMPARE(steps[1].entry.kind, Kind::DeviceToHost);
    QCOMPARE(steps[2].entry.kind, Kind::HostToDevice);
    QCOMPARE(steps[1].entry.ms, qint64(6));
    QCOMPARE(steps[1].entry.bytes, hexBytes("F043103E1400700200F7"));
    // Line numbers count the skipped note.
    QCOMPARE(steps[0].line, 1);
    QCOMPARE(steps[1].line, 3);
    QCOMPARE(steps[2].line, 4);
}

// A file with CRLF endings. Departures and arrivals are steps of their own, unlike other notes,
// and a recording may end with the device away.
void TestReplaySession::loadsDeparturesAndArrivals()
{
    const QString path = write("0 H>D F0 01 F7\r\n"
                               "2 -- device left\r\n"
                               "300 -- device arrived\r\n"
                               "301 H>D F0 02 F7\r\n"
                               "302 D>H F0 03 F7\r\n"
                               "310 -- device left\r\n");
    ReplaySession session;
    QString error;
    QVERIFY2(session.load(path, &error), qPrintable(error));
    QList<Kind> kinds;
    for (const ReplayStep &step : stepsOf(session))
        kinds.append(step.entry.kind);
    QCOMPARE(kinds, (QList<Kind>{ Kind::HostToDevice, Kind::Left, Kind::Arrived, Kind::HostToDevice,
                                  Kind::DeviceToHost, Kind::Left }));
}

// The device counts as attached at the start, so a departure has to come before an arrival, and
// the two have to alternate. Errors about one line give its number, counted from 1; the error for
// a file without messages gives none.
void TestReplaySession::refusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // after "<path>"

    QTest::newRow("malformed line") << QByteArray("0 H>D F0 F7\n1 D>H F0 F7\n2 H>D F0 ZZ F7\n") << ":3: \"ZZ\"";
    QTest::newRow("empty line") << QByteArray("0 H>D F0 F7\n\n1 D>H F0 F7\n") << ":2: the line is empty";
    // The last line has no line break and is parsed all the same, so a log cut off within a byte
    // is refused rather than shortened.
    QTest::newRow("cut off in a message") << QByteArray("0 H>D F0 F7\n1 D>H F0 4") << ":2: \"4\"";
    // The literal is split because the E would otherwise be read as a further digit of the hex
    // escape. The length keeps the zero bytes.
    QTest::newRow("binary") << QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0", 10) << ":1: ";
    // The eight characters in front push the line over the limit by eight, so its length is
    // refused before its missing spaces are.
    QTest::newRow("line too long") << QByteArray("0 H>D F0") + QByteArray(ReplaySession::kMaxLineLength, 'F') + "\n"
                                   << ":1: the line is longer than 1048576 bytes";
    QTest::newRow("leaves twice") << QByteArray("0 H>D F0 F7\n1 -- device left\n2 -- device left\n")
                                  << ":3: the device leaves while it is away";
    QTest::newRow("arrives while attached") << QByteArray("0 H>D F0 F7\n1 -- device arrived\n")
                                            << ":2: the device arrives while it is attached";
    QTest::newRow("message while away") << QByteArray("0 H>D F0 F7\n1 -- device left\n2 D>H F0 F7\n")
                                        << ":3: a message while the device is away";
    // The departure is a valid entry here, but a session needs at least one message.
    QTest::newRow("only notes") << QByteArray("0 -- device left\n1 -- something\n") << ": holds no messages";
    QTest::newRow("empty file") << QByteArray() << ": holds no messages";
}

void TestReplaySession::refusesBadFiles()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    const QString path = write(text);
    QVERIFY(!path.isEmpty());
    // A session that fails to load holds nothing of what it held before.
    ReplaySession session;
    QString why;
    // Loaded with a good file first, so that the empty result at the end shows the old steps were
    // dropped.
    QVERIFY(session.load(write("0 H>D F0 F7\n"), &why));
    QVERIFY(!session.load(path, &why));
    // The error starts with the path, so the expected part has to follow it directly.
    QVERIFY2(why.startsWith(path + error), qPrintable(why));
    QVERIFY(stepsOf(session).empty());
}

// Three things that cannot be read as a file, expected to give the same kind of error without
// blocking.
void TestReplaySession::refusesWhatCannotBeRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << "no-such.log";
    QTest::newRow("folder") << ".";
    // Nobody writes to it: opened, it would wait for ever.
    QTest::newRow("FIFO") << "fifo.log";
}

void TestReplaySession::refusesWhatCannotBeRead()
{
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    // The FIFO is made here, as the test directory does not hold one. QCOMPARE stops the test if
    // that fails, because a missing file would pass for the wrong reason.
    if (name == QLatin1String("fifo.log"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    ReplaySession session;
    QString why;
    QVERIFY(!session.load(path, &why));
    // Only the beginning is compared. The reason after it differs from case to case.
    QVERIFY2(why.startsWith(path + QStringLiteral(": cannot be read: ")), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestReplaySession)
#include "tst_replaysession.moc"
