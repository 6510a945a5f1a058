/*
 * Feeds update data files to UpdateFile::load and checks what it parses, what it refuses and the
 * words it refuses with. Built fixtures start as a FileLayout that loads, have something changed,
 * and become bytes through writeUpdateFile. Other faults are poked into the finished bytes, after
 * which sealCrc makes the checksum fit again, so that the CRC is not what gets the file refused.
 * These bytes pass through a real file in a temporary folder before UpdateFile reads them. The
 * embedded image, loaded from its resource, is checked against fixed values instead.
 */
#include "image/ufareadata.h"
#include "image/ufconsistency.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "tools/udf/udfwriter.h"

#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

const QString kEmbedded = QStringLiteral(":/KT48xvLQ_main_V104.udf");

// All bytes of the sector hold the same value. Fields not set here keep SectorLayout's defaults;
// rows that need a wrong length, time or checksum set it afterwards.
SectorLayout sector(quint16 number, int length, char fill = 0x11)
{
    SectorLayout s;
    s.number = number;
    s.data = QByteArray(length, fill);
    return s;
}

// An area that loads as it is. The name is MAIN for both areas of twoAreas, so a message about one
// of them is told apart by its area number.
AreaLayout area(const QList<SectorLayout> &sectors, quint32 blockSize = 256)
{
    AreaLayout a;
    a.modelName = "KT48xvLQ";
    a.areaName = "MAIN";
    a.version = "V1.04";
    a.blockSize = blockSize;
    a.sectors = sectors;
    return a;
}

// The starting point of most fixtures. After 20 fixed bytes, area 1 takes a header of 84 + 2 * 16
// = 116 bytes and 1024 of data, area 2 a header of 100 and 256 of data. With the 4 CRC bytes that
// makes 20 + 1140 + 356 + 4 = 1520.
FileLayout twoAreas()
{
    FileLayout f;
    f.areas = {area({sector(0x50, 512), sector(0x51, 512)}), area({sector(0x60, 256)})};
    return f;
}

// T sets how many bytes are overwritten, so callers name it explicitly. The non-const data()
// detaches the array, which keeps the file it was copied from unchanged. The offset is not checked
// and must leave room for T.
template<typename T>
void poke(QByteArray &file, qsizetype at, T value)
{
    qToLittleEndian<T>(value, file.data() + at);
}

// Pads to eight digits, so a CRC with leading zeros keeps its full width. Only the digits are put
// in upper case; the 0x in front stays as it is.
QString crcText(quint32 crc)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

} // namespace

Q_DECLARE_METATYPE(QByteArray)

// Loading and validating update data files, from the embedded image to files wrong on purpose.
class tst_UpdateFile : public QObject
{
    Q_OBJECT

private slots:
    void embeddedImage();
    void embeddedImageEveryByteIsCovered_data();
    void embeddedImageEveryByteIsCovered();
    void refused_data();
    void refused();
    void accepted_data();
    void accepted();
    void blocks();
    void clear();
    void missingFile();

private:
    bool load(UpdateFile &file, const QByteArray &bytes);
    QTemporaryDir m_dir;
    // Numbers the fixture files, so that each call of load() writes to a path of its own.
    int m_files = 0;
};

// Writes the bytes to a new file and returns what UpdateFile::load says about it. A fixture that
// cannot be written ends the program, because a short file would otherwise look like one rightly
// refused.
bool tst_UpdateFile::load(UpdateFile &file, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QString::number(++m_files) + QStringLiteral(".udf"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        qFatal("cannot write fixture");
    // Closing flushes the buffered bytes; without it the load below could read an incomplete file.
    out.close();
    file.clear();
    return file.load(path);
}

void tst_UpdateFile::embeddedImage()
{
    UpdateFile file;
    QVERIFY(file.load(kEmbedded));
    QCOMPARE(file.bytes.size(), 53648);
    // The CRC is the last field: 20 + (276 + 49152) + (100 + 4096) = 53644, and four more bytes
    // give the file size of 53648.
    QCOMPARE(qFromLittleEndian<quint32>(file.bytes.constData() + 53644), 0x93FC7606u);
    QCOMPARE(file.data.common.formatVersion, QStringLiteral("V1.00"));
    QCOMPARE(file.data.areaCount, 2u);
    QCOMPARE(file.data.areas.size(), 2);

    // The header lengths follow from the sector counts: 84 fixed bytes and 16 for each sector, so
    // 84 + 12 * 16 = 276 and 84 + 16 = 100. The data lengths are 12 * 4096 and 4096.
    const struct {
        QString model;
        quint32 header;
        quint32 data;
        int firstSector;
        int sectors;
        quint8 checksum;
    } expected[] = {{QStringLiteral("KT48xvLQ"), 276, 49152, 0x50, 12, 0xAE},
                    {QStringLiteral("KT48xvLQ_MAIN"), 100, 4096, 0x60, 1, 0x73}};
    for (int i = 0; i < 2; ++i) {
        const UFAreaData *a = file.data.areas.at(i);
        QCOMPARE(a->modelName, expected[i].model);
        QCOMPARE(a->areaName, QStringLiteral("MAIN"));
        QCOMPARE(a->version, QStringLiteral("V1.04"));
        QCOMPARE(a->blockSize, 256);
        QCOMPARE(a->headerLength, expected[i].header);
        QCOMPARE(a->dataLength, expected[i].data);
        QCOMPARE(a->header.size(), qsizetype(expected[i].header));
        QCOMPARE(a->reservedNumber, 0u);
        QCOMPARE(a->reservedText, QString());
        QCOMPARE(a->reservedWord, quint16(200));
        QCOMPARE(a->sectorCount, qint16(expected[i].sectors));
        QCOMPARE(a->sectors.size(), expected[i].sectors);
        QVERIFY(a->selected);
        QCOMPARE(file.data.areaChecksum(i), std::optional<quint8>(expected[i].checksum));
        for (int k = 0; k < a->sectors.size(); ++k) {
            const UFSector *s = a->sectors.at(k);
            // Sector numbers run on without a gap, from 0x50 to 0x5B in the first area; the second
            // has just 0x60.
            QCOMPARE(s->number, quint16(expected[i].firstSector + k));
            QCOMPARE(s->length, 4096);
            QCOMPARE(s->data.size(), 4096);
            QCOMPARE(s->eraseTime, quint16(100));
            QCOMPARE(s->writeTime, quint16(100));
            QCOMPARE(s->blockCount, 16);
            QCOMPARE(UFSector::checksumOf(s->data), s->checksum);
        }
    }
    QCOMPARE(file.data.areas.at(0)->sectors.at(0)->checksum, quint8(0x74));

    const QByteArray info = file.data.areas.at(1)->sectors.at(0)->data;
    // The length 16 is given because the literal contains zero bytes, at which a plain C string
    // would end.
    QVERIFY(info.startsWith(QByteArray("01.04\0\0\0MAIN\0\0\0\0", 16)));
    // The index just after the last zero byte. From there to the end of the sector only 0xFF may
    // follow, and the check below keeps that point within the first 64 bytes.
    const qsizetype erased = info.lastIndexOf(char(0)) + 1;
    QVERIFY(erased < 64);
    QCOMPARE(info.mid(erased), QByteArray(4096 - erased, char(0xFF)));
    // Only the indexes 0 and 1 exist; one past the last area gives no checksum instead of a wrong
    // one.
    QCOMPARE(file.data.areaChecksum(2), std::nullopt);
}

void tst_UpdateFile::embeddedImageEveryByteIsCovered_data()
{
    QTest::addColumn<int>("offset");
    // Samples from the file's parts: 16 is the area count, 20 the first area record, 120 its
    // second sector entry (20 + 84 + 16), 296 its first data byte, 49447 its last, and 53643 the
    // last byte before the CRC.
    for (int offset : {0, 8, 16, 20, 120, 296, 20 + 276 + 49152 - 1, 53643})
        QTest::addRow("byte %d", offset) << offset;
}

// Flips the lowest bit of one byte and leaves the stored CRC alone. The reason is not compared,
// since some flips can also break the structure: at offset 16 the area count 2 becomes 3.
void tst_UpdateFile::embeddedImageEveryByteIsCovered()
{
    QFETCH(int, offset);
    QFile resource(kEmbedded);
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QByteArray bytes = resource.readAll();
    bytes[offset] = char(bytes.at(offset) ^ 0x01);
    UpdateFile file;
    QVERIFY(!load(file, bytes));
}

// Files that break the format, then files that keep it but contradict themselves or the device;
// reason is the whole line a person is shown.
void tst_UpdateFile::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray good = writeUpdateFile(twoAreas());
    // Both offsets come from the unchanged layout and hold for the poked copies as well, because
    // poking never moves a byte.
    const qsizetype area0 = areaRecordOffset(twoAreas(), 0);
    const qsizetype area1 = areaRecordOffset(twoAreas(), 1);
    const QString pastTheEnd = QStringLiteral("area %1's record is malformed or reaches past the end of the file");
    const QString lengths = QStringLiteral("the file is %1 bytes long, but its areas and CRC-32 take %2");

    QTest::newRow("empty file") << QByteArray() << "the file is shorter than its fixed fields";
    QTest::newRow("shorter than the fixed fields") << good.left(19) << "the file is shorter than its fixed fields";

    // 1521 bytes against the 1520 that the areas and the CRC account for. With the CRC sealed, the
    // length is the only thing wrong.
    QByteArray appended = good + QByteArray(1, '\0');
    sealCrc(appended);
    QTest::newRow("one byte more, CRC sealed") << appended << lengths.arg(good.size() + 1).arg(good.size());
    QByteArray cut = good.chopped(1);
    sealCrc(cut);
    QTest::newRow("one byte less, CRC sealed") << cut << lengths.arg(good.size() - 1).arg(good.size());

    QByteArray crc = good;
    // The CRC is stored in little-endian order, so the top bit of the last byte is bit 31 of the
    // number. That is why the expected text has goodCrc ^ 0x80000000.
    crc[crc.size() - 1] = char(crc.at(crc.size() - 1) ^ 0x80);
    const quint32 goodCrc = qFromLittleEndian<quint32>(good.constData() + good.size() - 4);
    QTest::newRow("stored CRC wrong") << crc
        << QStringLiteral("its CRC-32 %1 does not match its contents (%2)").arg(crcText(goodCrc ^ 0x80000000u), crcText(goodCrc));

    QByteArray manyAreas = good;
    // The two real records still parse. A third would have to start at the four CRC bytes, so the
    // message names area 3 however large the count is.
    poke<quint32>(manyAreas, 16, 0xFFFFFFFFu);
    sealCrc(manyAreas);
    QTest::newRow("area count far beyond the file") << manyAreas << pastTheEnd.arg(3);

    QByteArray oneMoreArea = good;
    poke<quint32>(oneMoreArea, 16, 3);
    sealCrc(oneMoreArea);
    QTest::newRow("area count one more than the records") << oneMoreArea << pastTheEnd.arg(3);

    // This file is not sealed again, so its CRC does not fit either; the broken record must be the
    // reason reported.
    QTest::newRow("record cut inside its fixed header") << good.left(area0 + 40) << pastTheEnd.arg(1);

    QByteArray longHeader = good;
    poke<quint32>(longHeader, area1, 0x7FFFFFFFu);
    sealCrc(longHeader);
    QTest::newRow("header length past the end") << longHeader << pastTheEnd.arg(2);

    QByteArray longData = good;
    poke<quint32>(longData, area0 + 4, 0xFFFFFFFFu);
    sealCrc(longData);
    QTest::newRow("data length past the end") << longData << pastTheEnd.arg(1);

    QByteArray shortHeader = good;
    // With both lengths 0 the record would take up no space and could not reach past the end. Only
    // a lower limit on the header length refuses it.
    poke<quint32>(shortHeader, area0, 0);
    poke<quint32>(shortHeader, area0 + 4, 0);
    sealCrc(shortHeader);
    QTest::newRow("header length below its fixed fields") << shortHeader << pastTheEnd.arg(1);

    QByteArray longTable = good;
    // Offset 80 of a record holds the sector count, and the table starts at 84. 32767 entries of
    // 16 bytes need 524272 bytes, while the file has 1520.
    poke<qint16>(longTable, area1 + 80, 0x7FFF);
    sealCrc(longTable);
    QTest::newRow("sector table past the end") << longTable << pastTheEnd.arg(2);

    QByteArray longSector = good;
    // Byte 8 of a sector entry is its length. Here the first entry of area 2 claims 65536 bytes
    // where 256 are stored.
    poke<quint32>(longSector, area1 + 84 + 8, 0x10000);
    sealCrc(longSector);
    QTest::newRow("sector length past the end") << longSector << pastTheEnd.arg(2);

    QByteArray negativeSector = good;
    // The second entry of area 1, after the 84 fixed bytes and one entry of 16. Added up
    // unchecked, -512 would cancel the first sector's 512 bytes and move the position backwards.
    poke<qint32>(negativeSector, area0 + 84 + 16 + 8, -512);
    sealCrc(negativeSector);
    QTest::newRow("negative sector length") << negativeSector << pastTheEnd.arg(1);

    const auto row = [](const char *name, const FileLayout &layout, const char *reason) {
        QTest::newRow(name) << writeUpdateFile(layout) << QString::fromLatin1(reason);
    };
    row("no areas", FileLayout(), "the file holds no areas");

    FileLayout otherModel = twoAreas();
    otherModel.areas[1].modelName = "KT48xvLX";
    row("another model", otherModel, "area 2 (MAIN): made for the model \"KT48xvLX\", not the KT48xvLQ");
    FileLayout longerModel = twoAreas();
    // A plain prefix comparison would let this name through. Names that go on with an underscore,
    // such as the KT48xvLQ_DICE of accepted_data, are allowed.
    longerModel.areas[0].modelName = "KT48xvLQ2";
    row("a model whose name starts as the product's", longerModel,
        "area 1 (MAIN): made for the model \"KT48xvLQ2\", not the KT48xvLQ");

    FileLayout lowerCase = twoAreas();
    lowerCase.areas[0].areaName = "main";
    row("area name in lower case", lowerCase,
        "area 1 (main): the device has no area named \"main\" (it has BOOT, MAIN, DICE; case matters)");
    FileLayout unknown = twoAreas();
    // The message must show the control character as a question mark, so that a name from a file
    // cannot send an escape sequence to a terminal.
    unknown.areas[1].areaName = "FPGA\x1b";
    row("area the device does not have, named with a control character", unknown,
        "area 2 (FPGA?): the device has no area named \"FPGA?\" (it has BOOT, MAIN, DICE; case matters)");

    FileLayout noVersion = twoAreas();
    noVersion.areas[1].version = "";
    row("no version", noVersion, "area 2 (MAIN): no version");
    FileLayout badVersion = twoAreas();
    badVersion.areas[0].version = "V1-04";
    row("unreadable version", badVersion,
        "area 1 (MAIN): version \"V1-04\" cannot be read (expected a number, a dot and a number, as in V1.04)");

    FileLayout zeroBlock = twoAreas();
    zeroBlock.areas[1].blockSize = 0;
    row("block size 0", zeroBlock, "area 2 (MAIN): block size 0 is not between 1 and 14329");
    FileLayout negativeBlock = twoAreas();
    // The field is read as a signed number, so 0x80000000 must be refused as negative and not as a
    // huge size.
    negativeBlock.areas[0].blockSize = 0x80000000u;
    row("negative block size", negativeBlock, "area 1 (MAIN): block size -2147483648 is not between 1 and 14329");
    FileLayout hugeBlock = twoAreas();
    hugeBlock.areas[0].blockSize = kMaxBlockSize + 1;
    row("block larger than one data request carries", hugeBlock,
        "area 1 (MAIN): block size 14330 is not between 1 and 14329");

    // A sector count of 0 or a negative one gives an area without sectors.
    for (quint16 count : {quint16(0), quint16(0x8000), quint16(0xFFFF)}) {
        FileLayout f = twoAreas();
        f.areas[0].sectorCount = count;
        QTest::addRow("sector count 0x%x", count) << writeUpdateFile(f) << QStringLiteral("area 1 (MAIN): no sectors");
    }

    // The record keeps its length: the bytes the header claims more are taken from its data.
    FileLayout longHeaderField = twoAreas();
    longHeaderField.areas[0].headerLength = 84 + 2 * 16 + 4;
    // 120 + 1020 is the same 1140 bytes as 116 + 1024, so area 2 is still found at its place and
    // only the header length is wrong.
    longHeaderField.areas[0].dataLength = 1024 - 4;
    row("header length beyond its sector table", longHeaderField,
        "area 1 (MAIN): header length 120 does not match its 2 sector entries (116 bytes)");
    FileLayout shortSector = twoAreas();
    // The sector still stores 512 bytes and the area's data length stays 1024, but the lengths in
    // the table now add up to 512 + 500 = 1012.
    shortSector.areas[0].sectors[1].length = 500;
    row("data length not the sum of the sectors", shortSector,
        "area 1 (MAIN): data length 1024 is not the sum of its sectors' lengths (1012)");

    FileLayout emptySector = twoAreas();
    emptySector.areas[1].sectors.append(sector(0x61, 0));
    row("sector without data", emptySector, "area 2 (MAIN): sector 0x61 has no data");

    FileLayout longErase = twoAreas();
    longErase.areas[0].sectors[1].eraseTime = 0x8000;
    row("erase time a signed 16-bit count cannot hold", longErase,
        "area 1 (MAIN): sector 0x51 has erase time 32768, above the most the engine can wait for (32767)");
    FileLayout longWrite = twoAreas();
    longWrite.areas[1].sectors[0].writeTime = 0xFFFF;
    row("write time a signed 16-bit count cannot hold", longWrite,
        "area 2 (MAIN): sector 0x60 has write time 65535, above the most the engine can wait for (32767)");

    // 512 bytes of 0x11 add up to 0 modulo 256: their checksum is 0x00.
    FileLayout badChecksum = twoAreas();
    badChecksum.areas[0].sectors[1].checksum = 0x01;
    row("sector checksum wrong", badChecksum, "area 1 (MAIN): sector 0x51's checksum 0x01 does not match its data (0x00)");

    FileLayout twiceInArea = twoAreas();
    // Duplicates are looked for inside an area and across areas, with a message for each case; the
    // one across areas also names the area that had the sector first.
    twiceInArea.areas[0].sectors[1].number = 0x50;
    row("sector twice in one area", twiceInArea, "area 1 (MAIN): sector 0x50 appears twice");
    FileLayout twiceInImage = twoAreas();
    twiceInImage.areas[1].sectors[0].number = 0x50;
    row("sector in two areas", twiceInImage, "area 2 (MAIN): sector 0x50 also appears in area 1");
}

// The whole text is compared, so a file refused for another reason than the one its row is about
// fails too. Changing a message means changing its row.
void tst_UpdateFile::refused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    UpdateFile file;
    QVERIFY(!load(file, bytes));
    QCOMPARE(file.reason, reason);
}

void tst_UpdateFile::accepted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("areas");
    QTest::addColumn<int>("firstAreaSectors");

    QTest::newRow("two areas") << writeUpdateFile(twoAreas()) << 2 << 2;

    FileLayout otherIds = twoAreas();
    otherIds.identifier = "XXXXXXXX";
    otherIds.formatVersion = "V9.99";
    QTest::newRow("identifier and format version not checked") << writeUpdateFile(otherIds) << 2 << 2;

    // What each check still lets through, at its edge.
    FileLayout edges = twoAreas();
    edges.areas[0].areaName = "BOOT";
    // The V in front of the version is optional.
    edges.areas[0].version = "1.04";
    // Larger than the 512-byte sectors it applies to, which is allowed: the limit concerns the
    // block size alone.
    edges.areas[0].blockSize = kMaxBlockSize;
    edges.areas[0].sectors[0].eraseTime = kMaxSectorTime;
    edges.areas[0].sectors[0].writeTime = kMaxSectorTime;
    edges.areas[1].areaName = "DICE";
    edges.areas[1].modelName = "KT48xvLQ_DICE";
    edges.areas[1].version = "V12.345";
    QTest::newRow("largest block and times, model with suffix, BOOT and DICE") << writeUpdateFile(edges) << 2 << 2;
}

// A refusal here prints the reason the file was turned down for. After a successful load the
// reason must be empty and the raw bytes kept exactly as they were read.
void tst_UpdateFile::accepted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, areas);
    QFETCH(int, firstAreaSectors);
    UpdateFile file;
    QVERIFY2(load(file, bytes), qPrintable(file.reason));
    QVERIFY(file.reason.isEmpty());
    QCOMPARE(file.bytes, bytes);
    QCOMPARE(file.data.areaCount, quint32(areas));
    QCOMPARE(file.data.areas.size(), areas);
    if (areas > 0) {
        QCOMPARE(file.data.areas.at(0)->sectors.size(), firstAreaSectors);
        QCOMPARE(file.data.areaChecksum(0).has_value(), firstAreaSectors > 0);
    }
}

void tst_UpdateFile::blocks()
{
    QByteArray data(1000, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i);
    FileLayout f;
    SectorLayout odd = sector(0x10, 0);
    odd.data = data;
    f.areas = {area({odd})};

    UpdateFile file;
    QVERIFY(load(file, writeUpdateFile(f)));
    const UFSector *s = file.data.areas.at(0)->sectors.at(0);
    // 1000 bytes in blocks of 256 make three full blocks and a last one of 1000 - 768 = 232, which
    // is returned short and not padded.
    QCOMPARE(s->blockCount, 4);
    QCOMPARE(s->block(0, 256), data.left(256));
    QCOMPARE(s->block(2, 256), data.mid(512, 256));
    QCOMPARE(s->block(3, 256).size(), 232);
    QCOMPARE(s->block(3, 256), data.mid(768));
    // Valid indexes are 0 to 3; one past the end and a negative one both give an empty block.
    QVERIFY(s->block(4, 256).isEmpty());
    QVERIFY(s->block(-1, 256).isEmpty());

    // A file with an empty sector is refused; the sector itself still gives no blocks.
    const uchar entry[UFSector::kEntrySize] = {0x11};
    // The initializer leaves the rest of the entry zero, including the length at byte 8. No data
    // is needed for a length of 0, so the pointer may be null.
    const UFSector empty(entry, nullptr, 256);
    QCOMPARE(empty.length, 0);
    QCOMPARE(empty.blockCount, 0);
    QVERIFY(empty.data.isEmpty());
    QVERIFY(empty.block(0, 256).isEmpty());
}

// clear() drops the parsed areas but keeps the raw bytes. Loading again into the same object must
// then give two areas, not add two to those of the first load.
void tst_UpdateFile::clear()
{
    UpdateFile file;
    QVERIFY(file.load(kEmbedded));
    file.clear();
    QCOMPARE(file.data.areaCount, 0u);
    QVERIFY(file.data.areas.isEmpty());
    QCOMPARE(file.bytes.size(), 53648);
    QVERIFY(file.load(kEmbedded));
    QCOMPARE(file.data.areas.size(), 2);
}

// A file that cannot be opened leaves no areas behind, and the reason carries the system's error
// text.
void tst_UpdateFile::missingFile()
{
    UpdateFile file;
    QVERIFY(!file.load(m_dir.filePath(QStringLiteral("does-not-exist.udf"))));
    QVERIFY(file.data.areas.isEmpty());
    QCOMPARE(file.data.areaCount, 0u);
    QCOMPARE(file.reason, QStringLiteral("cannot read the file: No such file or directory"));
}

QTEST_GUILESS_MAIN(tst_UpdateFile)
#include "tst_updatefile.moc"
