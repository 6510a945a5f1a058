/*
 * Builds request payloads from a bundled update image and decodes hand-written replies, comparing
 * both with bytes spelled out here, with no device or driver involved. The request tests share one
 * image loaded before them, while the reply and version tests need only their own byte strings.
 * Three tests run over rows from their _data functions, fetching the columns by name, and the
 * other two build their own sectors to reach block sizes at the edge. Rejected lengths matter as
 * much as accepted ones, since a reply of the wrong size must not yield a status.
 */
#include "engine/payloads.h"

#include "image/ufareadata.h"
#include "image/ufconsistency.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "messages/bulkdump.h"
#include "messages/sevenbit.h"
#include "tests/messages/messagetestsupport.h"

#include <QTest>
#include <QtEndian>

// What every request carries and what the engine reads from every reply.
class tst_Payloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void dataPayloadOfShortLastBlock();
    void largestBlockFitsOneRequest();
    void replyStatus_data();
    void replyStatus();
    void versions_data();
    void versions();

private:
    // Loaded once and only read afterwards; the request tests take pointers to its areas and
    // sectors, so it must not be reloaded between them.
    UpdateFile m_image;
};

void tst_Payloads::initTestCase()
{
    // If this fails, Qt Test runs none of the test functions, so they index areas and sectors
    // without checking first.
    QVERIFY(m_image.load(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
}

void tst_Payloads::requests_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("begins");

    // which: 0 area setting, 1 sector number, 2 checksum area 0, 3 checksum area 1,
    // 4 checksum beyond the image, 5 data block 0, 6 data block 15, 7 meta data area 0,
    // 8 meta data area 1, 9 compound meta data
    QTest::newRow("area setting of sector 0x50") << 0 << 10 << "00 00 50 00 00 00 20 00 00 74";
    // One row serves three commands, because erase, program and the combined step carry the same
    // three-byte sector number.
    QTest::newRow("erase, program, both: sector 0x50") << 1 << 3 << "00 00 50";
    QTest::newRow("checksum of the first area") << 2 << 3 << "00 01 2E";
    QTest::newRow("checksum of the second area") << 3 << 3 << "00 00 73";
    // The image has two areas, so index 2 is past the end: the payload must still be three bytes,
    // all zero, rather than a read out of bounds.
    QTest::newRow("checksum of an area beyond the image") << 4 << 3 << "00 00 00";
    // Blocks are indexed from 0 but numbered from 1 on the wire, so index 0 sends 01 and index 15
    // sends 10 hex. The length is 4 leading bytes plus 37 groups of 8, as 256 bytes need ceil(256
    // / 7) = 37 groups.
    QTest::newRow("data block 0") << 5 << 300 << "05 00 00 01";
    QTest::newRow("data block 15") << 6 << 300 << "05 00 00 10";
    QTest::newRow("meta data of the first area") << 7 << 321 << "01 14 01 00 00 00 40 00 02";
    QTest::newRow("meta data of the second area") << 8 << 121 << "01 64 00 00 00 00 10 00 00";
    // One leading byte, then the bodies of both single-area payloads without theirs: 1 + 320 + 120
    // = 441.
    QTest::newRow("compound meta data of both areas") << 9 << 441 << "03 14 01 00 00 00 40 00 02";
}

void tst_Payloads::requests()
{
    QFETCH(int, which);
    QFETCH(int, length);
    QFETCH(QString, begins);

    const UFAreaData *first = m_image.data.areas.at(0);
    const UFSector *sector = first->sectors.at(0);
    ByteVector payload;
    switch (which) {
    case 0: payload = areaSettingPayload(*sector); break;
    case 1: payload = sectorNumberPayload(*sector); break;
    case 2: payload = checksumPayload(m_image.data, 0); break;
    case 3: payload = checksumPayload(m_image.data, 1); break;
    case 4: payload = checksumPayload(m_image.data, 2); break;
    case 5: payload = dataPayload(*sector, 0, first->blockSize); break;
    case 6: payload = dataPayload(*sector, 15, first->blockSize); break;
    case 7: payload = metaDataPayload(*first); break;
    case 8: payload = metaDataPayload(*m_image.data.areas.at(1)); break;
    case 9: payload = compoundMetaDataPayload(m_image.data); break;
    }
    QCOMPARE(int(payload.size()), length);
    QCOMPARE(toHex(payload).left(begins.size()), begins);
    // Inside a System Exclusive message a byte with its top bit set would be taken for a status
    // byte and break the message, so the whole payload must stay in seven bits.
    for (std::uint8_t b : payload)
        QVERIFY(b < 0x80);
}

void tst_Payloads::dataPayloadOfShortLastBlock()
{
    // A 1,000-byte sector: its fourth block carries the last 232 bytes, in ceil(232 / 7) = 34 groups.
    const QByteArray data = m_image.data.areas.at(0)->sectors.at(0)->data.left(1000);
    // Bytes 8 to 11 hold the sector's length, least significant first: E8 03 00 00 is 1,000. With
    // 256-byte blocks that gives ceil(1000 / 256) = 4 blocks.
    uchar entry[16] = {0x10, 0, 100, 0, 100, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    UFSector sector(entry, reinterpret_cast<const uchar *>(data.constData()), 256);
    QCOMPARE(sector.blockCount, 4);

    ByteVector expected{0x05, 0x00, 0x00, 0x04};
    // The last block starts at 3 * 256 = 768. Packing with the same helper leaves this test to
    // check the offset, the shortened length and the block number 4.
    QVERIFY(appendPacked(reinterpret_cast<const std::uint8_t *>(data.constData()) + 768, 232, &expected));
    QCOMPARE(int(expected.size()), 4 + 34 * 8);
    QCOMPARE(dataPayload(sector, 3, 256), expected);
}

// The file check's largest block size is the most one data request carries, and not a byte less.
void tst_Payloads::largestBlockFitsOneRequest()
{
    // One byte more than the limit, so that the oversized block below has real data to fill it.
    const QByteArray data(kMaxBlockSize + 1, char(0xA5));
    uchar entry[UFSector::kEntrySize] = {0x10};
    qToLittleEndian<qint32>(qint32(data.size()), entry + 8);
    const UFSector sector(entry, reinterpret_cast<const uchar *>(data.constData()), kMaxBlockSize);
    QVERIFY(dataPayload(sector, 0, kMaxBlockSize).size() <= std::size_t(BulkDump::maxPayloadLength));
    // Packing grows by 8 bytes for every 7 begun, so one extra byte lengthens the payload only
    // when the limit is a multiple of 7. Together the two checks therefore fail if the limit is
    // set too high or too low.
    QVERIFY(dataPayload(sector, 0, kMaxBlockSize + 1).size() > std::size_t(BulkDump::maxPayloadLength));
}

void tst_Payloads::replyStatus_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("status");

    const QString model = "F0 43 30 3E 14 00 70 01 %1 4B 54 34 38 78 76 4C 51 00 00 00 00 00 00 00 00 F7";
    QTest::newRow("model name, 26 bytes, status 1") << 4 << model.arg("01") << true << 1;
    QTest::newRow("model name, 26 bytes, status 0") << 4 << model.arg("00") << true << 0;
    // The trailing zero before the end byte is dropped here and one is added in the next row, so
    // the status is present in both and only the length is wrong.
    QTest::newRow("model name, 25 bytes") << 4 << QString(model.arg("01")).remove(" 00 F7").append(" F7") << false << 0;
    QTest::newRow("model name, 27 bytes") << 4 << QString(model.arg("01")).replace(" F7", " 00 F7") << false << 0;
    QTest::newRow("update mode entry, status at 9") << 2 << "F0 43 30 3E 14 00 70 0A 00 05 F7" << true << 5;
    // The long form has two more bytes ahead of the status, which puts it at index 10, counting
    // from 0, against index 8 in the short form. Reading one form at the other's index would give
    // a wrong status.
    QTest::newRow("meta data, long form") << 5 << "F0 43 00 3E 00 05 14 00 70 02 03 00 F7" << true << 3;
    QTest::newRow("meta data, short form") << 5 << "F0 43 20 3E 14 00 70 02 03 00 F7" << true << 3;
    QTest::newRow("data block, long form") << 7 << "F0 43 00 3E 00 06 14 00 70 06 07 00 00 01 00 F7" << true << 7;
    QTest::newRow("data block, short form") << 7 << "F0 43 20 3E 14 00 70 06 07 00 00 01 00 F7" << true << 7;
    QTest::newRow("data block, 15 bytes") << 7 << "F0 43 00 3E 00 06 14 00 70 06 07 00 00 01 F7" << false << 0;
    QTest::newRow("area setting") << 6 << "F0 43 30 3E 14 00 70 03 02 00 00 50 F7" << true << 2;
    QTest::newRow("area status") << 8 << "F0 43 30 3E 14 00 70 04 09 00 00 50 00 00 00 20 00 00 74 F7" << true << 9;
    QTest::newRow("erase and program") << 9 << "F0 43 30 3E 14 00 70 07 00 00 00 50 F7" << true << 0;
    QTest::newRow("checksum") << 10 << "F0 43 10 3E 14 00 70 09 04 F7" << true << 4;
    QTest::newRow("compound meta data") << 12 << "F0 43 00 3E 00 05 14 00 70 04 06 00 F7" << true << 6;
    QTest::newRow("sector erase") << 13 << "F0 43 30 3E 14 00 70 05 01 00 00 50 F7" << true << 1;
    QTest::newRow("sector program") << 14 << "F0 43 30 3E 14 00 70 06 01 00 00 50 F7" << true << 1;
    // The versions: the status, whole 16-byte entries, then the end byte.
    const QString entry = QStringLiteral("4D 41 49 4E 00 00 00 00 56 31 2E 30 34 00 00 00");
    // A valid length is 9 bytes up to the status, 16 per entry and 1 end byte: 10, 26, 42 and so
    // on.
    QTest::newRow("versions, 10 bytes: status only") << 1 << "F0 43 30 3E 14 00 70 02 08 F7" << true << 8;
    QTest::newRow("versions, 26 bytes: one entry") << 1 << "F0 43 30 3E 14 00 70 02 00 " + entry + " F7" << true << 0;
    QTest::newRow("versions, 27 bytes") << 1 << "F0 43 30 3E 14 00 70 02 00 " + entry + " 00 F7" << false << 0;
    QTest::newRow("versions, 25 bytes") << 1 << "F0 43 30 3E 14 00 70 02 00 " + entry.chopped(3) + " F7" << false << 0;
    QTest::newRow("versions, 9 bytes: no end byte") << 1 << "F0 43 30 3E 14 00 70 02 08" << false << 0;
    QTest::newRow("versions, 8 bytes: no status byte") << 1 << "F0 43 30 3E 14 00 70 02" << false << 0;
    // The same shape as the update mode entry reply above, so it is the command number alone that
    // makes it unreadable.
    QTest::newRow("restart has no reply") << 11 << "F0 43 30 3E 14 00 70 0A 00 00 F7" << false << 0;
}

void tst_Payloads::replyStatus()
{
    QFETCH(int, command);
    QFETCH(QString, reply);
    QFETCH(bool, read);
    QFETCH(int, status);

    // An exact-size copy, so that a read past the end shows under the address sanitizer.
    const ByteVector bytes = hexBytes(qPrintable(reply));
    // A value no seven-bit reply can hold, which shows that a rejected reply leaves the output
    // untouched.
    std::uint8_t decoded = 0xAA;
    QCOMPARE(decodeReplyStatus(command, bytes.data(), int(bytes.size()), &decoded), read);
    QCOMPARE(int(decoded), read ? status : 0xAA);
}

void tst_Payloads::versions_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("entries");

    QTest::newRow("42 bytes: two entries") << 42 << 2;
    // Both entries are complete in 41 bytes, yet only one counts, because the last byte is
    // reserved for the end byte: (41 - 10) / 16 rounds down to 1.
    QTest::newRow("41 bytes: one entry") << 41 << 1;
    QTest::newRow("26 bytes: one entry") << 26 << 1;
    QTest::newRow("25 bytes: none") << 25 << 0;
    QTest::newRow("9 bytes: none") << 9 << 0;
}

void tst_Payloads::versions()
{
    QFETCH(int, length);
    QFETCH(int, entries);

    ByteVector reply = hexBytes("F0 43 30 3E 14 00 70 02 00"
                                "4D 41 49 4E 00 00 00 00 56 31 2E 30 34 00 00 00"   // MAIN V1.04
                                "42 4F 4F 54 5F 58 59 5A 56 31 2E 30 30 2D 52 43"); // BOOT_XYZ V1.00-RC, no NUL
    // The text above gives 41 bytes, so the 42-byte row gains a zero where the end byte belongs;
    // the entries are counted from the length, not from that byte's value.
    reply.resize(std::size_t(length));
    const QList<DeviceAreaVersion> versions = decodeVersions(reply.data(), length);
    QCOMPARE(versions.size(), entries);
    if (entries > 0) {
        QCOMPARE(versions.at(0).name, QStringLiteral("MAIN"));
        QCOMPARE(versions.at(0).version, QStringLiteral("V1.04"));
    }
    if (entries > 1) {
        // Name and version each fill their 8-byte field with no terminator, so decoding must stop
        // at the field's width or the name would run on into the version.
        QCOMPARE(versions.at(1).name, QStringLiteral("BOOT_XYZ"));
        QCOMPARE(versions.at(1).version, QStringLiteral("V1.00-RC"));
    }
}

QTEST_GUILESS_MAIN(tst_Payloads)
#include "tst_payloads.moc"
