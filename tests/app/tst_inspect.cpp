/*
 * Checks what runInspect prints and returns, as text and as JSON, for the built-in image, for
 * damaged data and for paths that cannot be read. Each test hands it two QTextStreams over local
 * strings, so output and errors are examined apart without starting a process. The _data slots
 * fill the rows, and the slot of the same name runs once for each. Damaged input is made on the
 * spot, from filler bytes or by editing a copy of the built-in image.
 */
#include "app/cli/exitcodes.h"
#include "app/cli/inspect.h"
#include "tools/udf/udfwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextStream>
#include <QtEndian>

#include <sys/stat.h>

Q_DECLARE_METATYPE(QByteArray)

// The inspect command: what it prints for a good file and how it refuses a bad one.
class tst_Inspect : public QObject
{
    Q_OBJECT

private slots:
    void embeddedImage();
    void corruptedFile_data();
    void corruptedFile();
    void unreadableFile_data();
    void unreadableFile();
    void asJson();
};

void tst_Inspect::embeddedImage()
{
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(QStringLiteral(":/KT48xvLQ_main_V104.udf"), false, out, err), int(kExitOk));
    out.flush();
    QVERIFY(errText.isEmpty());
    // Each entry is searched for as a substring, so the order is left open, and a failure prints
    // the entry that was not found.
    for (const char *line : {"File:           built-in image (KT48xvLQ_main_V104.udf)", "Size:           53648 bytes", "CRC-32:         0x93FC7606", "Areas:          2",
                             "model name:     KT48xvLQ_MAIN", "header length:  276", "data length:    49152",
                             "area checksum:  0xAE", "area checksum:  0x73",
                             "0x50    4096    100    100    16      0x74    0x74",
                             "0x60    4096    100    100    16      0x73    0x73"})
        QVERIFY2(outText.contains(QLatin1String(line)), line);
    QVERIFY(!outText.contains(QLatin1String("MISMATCH")));
}

// The first row is 24 bytes of filler, which already fails at the first area. The second is sound
// except for one number, so it gets as far as the comparison of sectors between areas.
void tst_Inspect::corruptedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not update data") << QByteArray(24, 'x')
                                     << "area 1's record is malformed or reaches past the end of the file";

    // The built-in image with its second area's one sector renumbered to the first area's first.
    QFile builtIn(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    QVERIFY(builtIn.open(QIODevice::ReadOnly));
    QByteArray shared = builtIn.readAll();
    // 276 and 49152 are the first area's header and data lengths, as embeddedImage expects them
    // printed. The sum is 49532, the offset at which the second area's sector number is stored.
    const qsizetype secondAreaTable = 20 + 276 + 49152 + 84;
    // Pins the offset: with an image of another layout the test stops here instead of overwriting
    // unrelated bytes.
    QCOMPARE(qFromLittleEndian<quint16>(shared.constData() + secondAreaTable), quint16(0x60));
    qToLittleEndian<quint16>(0x50, shared.data() + secondAreaTable);
    // Has to come after the edit, because the row expects the complaint about the repeated sector
    // and not one about a checksum that no longer fits.
    sealCrc(shared);
    QTest::newRow("a sector in two areas") << shared << "area 2 (MAIN): sector 0x50 also appears in area 1";
}

// The reason goes on the line beneath the message, and into the JSON document as a field.
void tst_Inspect::corruptedFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(bytes);
    // Closing writes the buffered bytes out, so that runInspect, which is given only the name,
    // finds them all.
    file.close();
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(file.fileName(), false, out, err), int(kExitCorruptImage));
    out.flush();
    err.flush();
    QCOMPARE(errText, QStringLiteral("Error: Update data is corrupted.\n%1\n").arg(reason));
    QVERIFY(outText.isEmpty());

    // out still writes into outText, which the check above showed to be empty, so the string then
    // holds the JSON document alone.
    QCOMPARE(runInspect(file.fileName(), true, out, err), int(kExitCorruptImage));
    out.flush();
    const QJsonObject refusal = QJsonDocument::fromJson(outText.toUtf8()).object();
    QCOMPARE(refusal.value("exitCode").toInt(), int(kExitCorruptImage));
    QCOMPARE(refusal.value("error").toString(), QStringLiteral("Error: Update data is corrupted."));
    QCOMPARE(refusal.value("reason").toString(), reason);
}

void tst_Inspect::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << QStringLiteral("missing.udf") << QStringLiteral("No such file or directory");
    // An empty name makes the test use the temporary folder itself as the path.
    QTest::newRow("a folder") << QString() << QStringLiteral("file to open is a directory");
    // Opening a FIFO for reading would wait for a writer for ever.
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << QStringLiteral("not a regular file");
}

void tst_Inspect::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = name.isEmpty() ? dir.path() : dir.filePath(name);
    if (name == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    // An unreadable path counts as a usage error, not as a corrupt image, and its reason follows
    // on the same line as the path.
    QCOMPARE(runInspect(path, false, out, err), int(kExitUsage));
    err.flush();
    QCOMPARE(errText, QStringLiteral("kt48xvlq-update: cannot read %1: %2\n").arg(path, reason));
    QVERIFY(outText.isEmpty());
}

// The same facts as the text, parsed back; a refusal is a document too.
void tst_Inspect::asJson()
{
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(QStringLiteral(":/KT48xvLQ_main_V104.udf"), true, out, err), int(kExitOk));
    out.flush();
    QJsonParseError error;
    const QJsonObject image = QJsonDocument::fromJson(outText.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(image.value("file").toString(), QStringLiteral("built-in image (KT48xvLQ_main_V104.udf)"));
    // 0x93FC7606 is 2482796038, above the largest int, 2147483647, so toInt would give its
    // default; toInteger reads 64 bits.
    QCOMPARE(image.value("crc32").toInteger(), 0x93FC7606LL);
    // A missing field reads as -1 here, not as toInt's usual default of 0.
    QCOMPARE(image.value("exitCode").toInt(-1), int(kExitOk));
    const QJsonArray areas = image.value("areas").toArray();
    QCOMPARE(areas.size(), 2);
    QCOMPARE(areas.at(1).toObject().value("modelName").toString(), QStringLiteral("KT48xvLQ_MAIN"));
    QCOMPARE(areas.at(0).toObject().value("checksum").toInt(), 0xAE);
    // Adds up the blocks of both areas. The total also proves that the loops ran: with no sectors
    // in the document the comparisons inside would never be made and could not fail.
    int blocks = 0;
    for (const QJsonValue &area : areas) {
        for (const QJsonValue &sector : area.toObject().value("sectors").toArray()) {
            blocks += sector.toObject().value("blocks").toInt();
            QCOMPARE(sector.toObject().value("computedChecksum"), sector.toObject().value("checksum"));
        }
    }
    QCOMPARE(blocks, 208);

    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(QByteArray(24, 'x'));
    file.close();
    // out appends to the same string; without the clearing, the refusal would follow the first
    // document and the two together would not parse.
    outText.clear();
    QCOMPARE(runInspect(file.fileName(), true, out, err), int(kExitCorruptImage));
    out.flush();
    const QJsonObject refusal = QJsonDocument::fromJson(outText.toUtf8()).object();
    QCOMPARE(refusal.value("exitCode").toInt(), int(kExitCorruptImage));
    QCOMPARE(refusal.value("error").toString(), QStringLiteral("Error: Update data is corrupted."));
}

QTEST_GUILESS_MAIN(tst_Inspect)
#include "tst_inspect.moc"
