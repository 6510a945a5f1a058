// The host's messages named for a person: the command, and the sector or block they carry.
#include "replay/hostrequest.h"
#include "tests/sim/simtestsupport.h"

#include <QtTest>

// Lets QtTest store a ByteVector in a data column and QFETCH read it back.
Q_DECLARE_METATYPE(ByteVector)

class TestHostRequest : public QObject
{
    Q_OBJECT

private slots:
    void describes_data();
    void describes();
};

void TestHostRequest::describes_data()
{
    QTest::addColumn<ByteVector>("message");
    QTest::addColumn<int>("sectorInProgress"); // -1 for none
    QTest::addColumn<QString>("description");

    RequestBuilder rb;
    // The 16 bytes not listed are zero.
    const std::uint8_t data[20] = { 0x80, 1, 2, 0xFF };
    ByteVector badChecksum = rb.block(2, data, 20);
    // The checksum is the last byte before the closing F7. Flipping its lowest bit makes it wrong
    // while keeping it a seven-bit value, so the envelope stays intact.
    badChecksum[badChecksum.size() - 2] ^= 0x01;
    ByteVector unknownType = rb.bulk(eCmd_UpdateDataTransmit, { 0x07, 0x00 });

    QTest::newRow("model name") << rb.modelName() << -1 << "ModelName";
    QTest::newRow("versions") << rb.versions() << -1 << "VersionNumber";
    QTest::newRow("update-mode entry") << rb.updateModeEntry() << -1 << "UpdateModeEntry";
    QTest::newRow("restart") << rb.restart() << -1 << "Restart";
    // The message carries its own sector, 0x51, which wins over the 0x50 in progress.
    QTest::newRow("area setting") << rb.areaSetting(0x51, 300, 0x12) << 0x50 << "UpdateAreaSetting, sector 0x51";
    QTest::newRow("erase and program") << rb.sector(eCmd_SectorEraseAndUpdate, 0x70) << -1
                                       << "SectorEraseAndUpdate, sector 0x70";
    // Sectors are written in lower-case hex, blocks in decimal.
    QTest::newRow("erase, wide number") << rb.sector(eCmd_SectorErase, 0xBEEF) << -1 << "SectorErase, sector 0xbeef";
    QTest::newRow("program") << rb.sector(eCmd_SectorUpdate, 0x71) << -1 << "SectorUpdate, sector 0x71";
    // A block message brings only its block number, 3; the sector comes from the one in progress.
    QTest::newRow("block of a sector") << rb.block(3, data, 20) << 0x51 << "UpdateDataTransmit, block 3 of sector 0x51";
    // With no sector in progress, that part of the text is dropped.
    QTest::newRow("block, sector unknown") << rb.block(300, data, 20) << -1 << "UpdateDataTransmit, block 300";
    QTest::newRow("meta data") << rb.metaData(ByteVector(84, 0x41)) << -1 << "MetaDataTransmit";
    QTest::newRow("compound meta data") << rb.compound({ ByteVector(84, 1), ByteVector(100, 2) }) << -1
                                        << "CompoundMetaDataTransmit";
    QTest::newRow("checksum") << rb.checksum(0x9C) << -1 << "ChecksumNotify";
    // The command can still be told, but its sector is cut off, so the name stands alone.
    QTest::newRow("area setting cut short") << fromHex("F0 43 30 3E 14 00 70 03 00 F7") << -1
                                            << "UpdateAreaSetting";
    // The sector in progress is given here, yet a message that is not recognised must not mention
    // it.
    QTest::newRow("bulk dump with a wrong checksum") << badChecksum << 0x51 << "no request the updater builds";
    QTest::newRow("bulk dump of no request type") << unknownType << -1 << "no request the updater builds";
    // The third byte is 10, where the host's requests spelled out in this table have 30.
    QTest::newRow("a reply") << fromHex("F0 43 10 3E 14 00 70 01 00 F7") << -1 << "no request the updater builds";
    QTest::newRow("empty") << ByteVector() << -1 << "no request the updater builds";
    QTest::newRow("start and end only") << fromHex("F0 F7") << -1 << "no request the updater builds";
    QTest::newRow("envelope without its end") << fromHex("F0 43 30 3E 14 00 70 01") << -1
                                              << "no request the updater builds";
}

void TestHostRequest::describes()
{
    QFETCH(ByteVector, message);
    QFETCH(int, sectorInProgress);
    QFETCH(QString, description);
    // Stays empty for -1, so "no sector" is kept apart from sector 0; 0x51 is passed on as 0x51.
    std::optional<std::uint16_t> sector;
    if (sectorInProgress >= 0)
        sector = std::uint16_t(sectorInProgress);
    // Reading has to cope with every row, down to the empty message, and still give a text.
    QCOMPARE(HostRequest::read(message).describe(sector), description);
}

QTEST_GUILESS_MAIN(TestHostRequest)
#include "tst_hostrequest.moc"
