/*
 * Drives an update of one area from the embedded image against the simulated device, then checks
 * the flash and the reported version. ParameterChange and BulkDump send by way of ReplyCollector
 * and PortConnection; replies are queued by onReply() on the receive worker and taken by the test
 * thread through next(). Each transfer step waits for its reply before the next request goes out,
 * so the order of the queue is part of what is tested. Each of the two restarts detaches the
 * device, which has to be opened again afterwards.
 */
#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"
#include "messages/bulkdump.h"
#include "messages/commandid.h"
#include "messages/messagetarget.h"
#include "messages/parameterchange.h"
#include "messages/sevenbit.h"
#include "connection/portconnection.h"
#include "sim/simdriver.h"

#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Stands where the command manager stands: requests go out through the port connection, replies
// come back from the receive worker with their status read at the place its layout gives.
class ReplyCollector : public MessageTarget
{
public:
    struct Reply
    {
        int command;
        int status; // -1 when the reply has another length than its layout
    };

    PortConnection *connection = nullptr;

    bool sendMessage(const ByteVector &message) override
    {
        return connection && connection->sendMessage(message);
    }

    void onReply(int commandId, const std::uint8_t *bytes, int length) override
    {
        int status = -1;
        switch (commandId) {
        case eCmd_VersionNumber:
            // A lower bound, as this reply grows with the number of areas; the other layouts have
            // one fixed length.
            status = length >= 10 ? bytes[8] : -1;
            break;
        case eCmd_UpdateModeEntry:
            status = length == 11 ? bytes[9] : -1;
            break;
        case eCmd_ModelName:
            status = length == 26 ? bytes[8] : -1;
            break;
        case eCmd_MetaDataTransmit:
        case eCmd_CompoundMetaDataTransmit:
            status = length == 13 ? bytes[10] : -1;
            break;
        case eCmd_UpdateDataTransmit:
            status = length == 16 ? bytes[10] : -1;
            break;
        case eCmd_UpdateAreaStatus:
            status = length == 20 ? bytes[8] : -1;
            break;
        case eCmd_ChecksumNotify:
            status = length == 10 ? bytes[8] : -1;
            break;
        default:
            // As long as the metadata replies but with the status at 8 rather than 10, so length
            // alone cannot tell the layouts apart. Replies to area settings and sector writes are
            // read here.
            status = length == 13 ? bytes[8] : -1;
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back({ commandId, status });
        // Stored under the same lock as the reply, so once next() has returned it, lastVersions()
        // holds its bytes.
        if (commandId == eCmd_VersionNumber)
            m_lastVersions.assign(bytes, bytes + length);
        m_changed.notify_all();
    }

    // The next reply, in arrival order; command 0 when none came in time.
    Reply next(int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before waiting, so a reply that came in early is not missed. A
        // timeout leaves m_taken alone, and a late reply would then answer the following call.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return m_taken < m_replies.size(); }))
            return { 0, -1 };
        return m_replies[m_taken++];
    }

    ByteVector lastVersions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastVersions;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Reply> m_replies;
    std::size_t m_taken = 0;
    ByteVector m_lastVersions;
};

ByteVector bytesOf(const QByteArray &a)
{
    return ByteVector(a.begin(), a.end());
}

} // namespace

// A whole area of the embedded image written through the port layer into the simulated flash.
class TestSimTransfer : public QObject
{
    Q_OBJECT

private slots:
    void transfersTheImagesFirstArea_data();
    void transfersTheImagesFirstArea();
};

void TestSimTransfer::transfersTheImagesFirstArea_data()
{
    QTest::addColumn<QString>("chunkSeed");
    QTest::newRow("whole messages") << QString();
    QTest::newRow("cut and joined") << QStringLiteral("7");
}

void TestSimTransfer::transfersTheImagesFirstArea()
{
    QFETCH(QString, chunkSeed);

    UpdateFile image;
    QVERIFY(image.load(QStringLiteral(":/KT48xvLQ_main_V104.udf")));
    QVERIFY(image.data.areas.size() >= 1);
    const UFAreaData *area = image.data.areas[0];
    QVERIFY(area->sectors.size() >= 1);

    SimConfig config;
    config.restartDelayMs = 150;
    if (!chunkSeed.isEmpty())
        QVERIFY(config.setChunkSeed(chunkSeed));
    SimDriver driver(config);
    driver.install();

    ReplyCollector collector;
    // Declared after the collector and so destroyed before it: if a check fails and returns early,
    // the collector outlives the connection that reports to it.
    PortConnection connection;
    collector.connection = &connection;
    ParameterChange pc(&collector);
    BulkDump bd(&collector);
    QVERIFY(connection.setup(&collector));
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);

    // Into update mode: the device leaves, comes back, names itself, then reports the entry.
    pc.request(eCmd_UpdateModeEntry);
    // Absence is awaited first because the device may still be attached right after the request,
    // and a wait for attachment alone could pass at once.
    QTRY_VERIFY(!driver.isAttached());
    QTRY_VERIFY(driver.isAttached());
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);
    pc.request(eCmd_ModelName);
    ReplyCollector::Reply r = collector.next();
    QCOMPARE(r.command, int(eCmd_ModelName));
    QCOMPARE(r.status, 0);
    // No new request goes out here: this is the report for the entry asked for before the restart,
    // queued behind the model name.
    r = collector.next();
    QCOMPARE(r.command, int(eCmd_UpdateModeEntry));
    QCOMPARE(r.status, 0);

    ByteVector payload { 0x01 };
    QVERIFY(appendPacked(reinterpret_cast<const std::uint8_t *>(area->header.constData()), int(area->header.size()),
                         &payload));
    QVERIFY(bd.request(eCmd_MetaDataTransmit, payload));
    r = collector.next();
    QCOMPARE(r.command, int(eCmd_MetaDataTransmit));
    QCOMPARE(r.status, 0);

    for (const UFSector *sector : area->sectors) {
        payload.clear();
        appendField16(&payload, sector->number);
        appendField32(&payload, std::uint32_t(sector->length));
        appendField8(&payload, sector->checksum);
        pc.request(eCmd_UpdateAreaSetting, &payload);
        r = collector.next();
        QCOMPARE(r.command, int(eCmd_UpdateAreaSetting));
        QCOMPARE(r.status, 0);

        for (int b = 0; b < sector->blockCount; ++b) {
            const QByteArray block = sector->block(b, area->blockSize);
            payload = { 0x05 };
            // Blocks are counted from 0 here but numbered from 1 in the message, so three blocks
            // go out as 1, 2 and 3.
            appendField16(&payload, std::uint16_t(b + 1));
            appendPacked(reinterpret_cast<const std::uint8_t *>(block.constData()), int(block.size()), &payload);
            QVERIFY(bd.request(eCmd_UpdateDataTransmit, payload));
            r = collector.next();
            QCOMPARE(r.command, int(eCmd_UpdateDataTransmit));
            QCOMPARE(r.status, 0);
        }
        // Sent by the device unasked after the last block. Left in the queue, it would be taken
        // for the reply to the erase request below.
        r = collector.next();
        QCOMPARE(r.command, int(eCmd_UpdateAreaStatus));
        QCOMPARE(r.status, 0);

        payload.clear();
        appendField16(&payload, sector->number);
        pc.request(eCmd_SectorEraseAndUpdate, &payload);
        // Both times are scaled by 100 to milliseconds: an erase time of 5 and a write time of 3
        // allow 800 ms instead of the default 5000.
        r = collector.next(sector->eraseTime * 100 + sector->writeTime * 100);
        QCOMPARE(r.command, int(eCmd_SectorEraseAndUpdate));
        QCOMPARE(r.status, 0);
    }

    const std::optional<quint8> sum = image.data.areaChecksum(0);
    QVERIFY(sum);
    payload = { 0x00 };
    appendField8(&payload, *sum);
    pc.request(eCmd_ChecksumNotify, &payload);
    r = collector.next();
    QCOMPARE(r.command, int(eCmd_ChecksumNotify));
    QCOMPARE(r.status, 0);

    // The flash holds exactly the image's sectors.
    const std::map<std::uint16_t, ByteVector> flash = driver.flash();
    // Equal counts rule out extra sectors; the loop then compares the contents of each one the
    // image has.
    QCOMPARE(flash.size(), std::size_t(area->sectors.size()));
    for (const UFSector *sector : area->sectors)
        QVERIFY2(driver.flashSector(sector->number) == bytesOf(sector->data),
                 qPrintable(QStringLiteral("sector 0x%1").arg(sector->number, 0, 16)));

    // After the restart the device reports the area's version from its header.
    pc.request(eCmd_Restart);
    QTRY_VERIFY(!driver.isAttached());
    QTRY_VERIFY(driver.isAttached());
    QCOMPARE(driver.mode(), SimDevice::Mode::Normal);
    QCOMPARE(connection.openDevice(0), PortConnection::OpenResult::Opened);
    pc.request(eCmd_VersionNumber);
    r = collector.next();
    QCOMPARE(r.command, int(eCmd_VersionNumber));
    QCOMPARE(r.status, 0);
    const ByteVector versions = collector.lastVersions();
    QCOMPARE(versions.size(), std::size_t(10 + 3 * 16));
    // MAIN is the second entry, so it begins at 9 + 16 = 25: eight bytes of name, then eight of
    // version, both padded with zeros. The expected value needs its explicit length of 16 because
    // the literal contains zero bytes.
    const QByteArray mainEntry(reinterpret_cast<const char *>(versions.data()) + 9 + 16, 16);
    QCOMPARE(mainEntry, QByteArray("MAIN\0\0\0\0V1.04\0\0\0", 16));

    connection.teardown();
    // Read after the teardown, so the counts cover the whole exchange.
    QCOMPARE(driver.refusedCount(), 0);
    QCOMPARE(driver.strayBytes(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestSimTransfer)
#include "tst_simtransfer.moc"
