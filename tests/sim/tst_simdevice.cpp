/*
 * Drives a SimDevice directly with the messages an updater would send and checks the event lists
 * that come back, with no transport in between. Requests come from RequestBuilder or as raw hex,
 * areas from TestArea. A full write runs through update-mode entry, model name, header, sector
 * announcement, blocks, erase and program, checksum and restart, and the helpers take a device to
 * a point along that path. The device keeps its state from call to call, so the order of the
 * requests within a test matters. Faults go into the SimConfig before the device is made.
 */
#include "sim/simdevice.h"
#include "transportkit/devicelog.h"
#include "simtestsupport.h"
#include "turkishlocale.h"

#include <QtTest>

namespace {

ByteVector toBytes(const QByteArray &hex)
{
    return fromHex(hex.constData());
}

// Messages are compared as hex text, so that a failed QCOMPARE prints both of them in readable
// form.
QByteArray toHex(const ByteVector &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper();
}

// The status byte of a reply: byte 9 for the update-mode entry, byte 10 for bulk dumps, else 8.
int statusOf(const ByteVector &reply)
{
    // The empty vector that onlyReply() gives for a wrong event list ends here as -1, so the
    // comparison with the expected status fails. The shortest replies with a status have 10 bytes,
    // as the one to the checksum request.
    if (reply.size() < 10)
        return -1;
    // Byte 2 is 0x00 in a bulk dump and 0x10 in the other replies. In F0 43 00 3E 00 04 14 00 70
    // 02 01 0D F7 byte 10 is 01, the status.
    if (reply[2] == 0x00)
        return reply.size() > 10 ? reply[10] : -1;
    // Type 0x0A has a second type byte before the status: in 0A 01 00 the status is the 00.
    return reply[7] == 0x0A ? reply[9] : reply[8];
}

std::vector<ByteVector> repliesOf(const std::vector<SimEvent> &events)
{
    std::vector<ByteVector> replies;
    for (const SimEvent &e : events) {
        if (e.kind == SimEvent::Reply)
            replies.push_back(e.message);
    }
    return replies;
}

// The one reply an event list must hold.
ByteVector onlyReply(const std::vector<SimEvent> &events)
{
    // Two replies are as wrong as none. A test that goes through here therefore also checks that
    // the device sent nothing besides the reply.
    if (events.size() != 1 || events[0].kind != SimEvent::Reply)
        return {};
    return events[0].message;
}

// An 8-bit value as the messages carry it: the top bit, then the lower seven. 0xAE gives 01 2E.
ByteVector field8(std::uint8_t v)
{
    return { std::uint8_t((v >> 7) & 1), std::uint8_t(v & 0x7F) };
}

// A device just back from its restart into update mode, its entry already reported.
void enterUpdateMode(SimDevice &device)
{
    RequestBuilder rb;
    // The entry request restarts the device, and the first model-name request after that also
    // draws the waiting entry report. Taking both here leaves later requests with their own reply
    // alone, which onlyReply() depends on.
    device.receive(rb.updateModeEntry());
    device.receive(rb.modelName());
}

// Sends the whole of one sector: announcement and every block; returns the events of the last block.
std::vector<SimEvent> sendSector(SimDevice &device, const TestArea &area, const TestArea::Sector &s)
{
    RequestBuilder rb;
    // The replies to the announcement and to the earlier blocks are not looked at. Callers judge
    // by the events of the last block, which are two on success: its own reply and the area
    // status.
    device.receive(rb.areaSetting(s.number, std::uint32_t(s.data.size()), s.checksum));
    std::vector<SimEvent> last;
    // Rounded up: 600 bytes in blocks of 256 make (600 + 255) / 256 = 3 blocks, the last with 88
    // bytes.
    const std::size_t blocks = (s.data.size() + area.blockSize - 1) / area.blockSize;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t offset = b * area.blockSize;
        const int length = int(std::min<std::size_t>(area.blockSize, s.data.size() - offset));
        // Block numbers start at 1, while b starts at 0.
        last = device.receive(rb.block(int(b + 1), s.data.data() + offset, length));
    }
    return last;
}

// Meta data, then every sector sent and programmed, then the checksum when confirm; false when the
// device refused a step.
bool writeArea(SimDevice &device, const TestArea &area, bool confirm)
{
    // Uses the combined erase-and-program command, which the device refuses for the area named
    // dice, so this helper suits the other areas.
    RequestBuilder rb;
    bool ok = statusOf(onlyReply(device.receive(rb.metaData(area.header)))) == SimDevice::Ok;
    for (const TestArea::Sector &s : area.sectors) {
        const std::vector<SimEvent> last = sendSector(device, area, s);
        // The size check also guards last[1]. Once ok is false, && skips the program request, but
        // the sectors that remain are still sent.
        ok = ok && last.size() == 2 && statusOf(last[1].message) == SimDevice::Ok
            && statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, s.number)))) == SimDevice::Ok;
    }
    return ok && (!confirm || statusOf(onlyReply(device.receive(rb.checksum(area.areaChecksum())))) == SimDevice::Ok);
}

} // namespace

// The device model alone: its answers, refusals, transfer rules and faults.
class TestSimDevice : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void refusesWithoutAnswer_data();
    void refusesWithoutAnswer();
    void refusesMalformedTransfer();
    void refusesOutOfOrderTransfer();
    void reportsModelNameThenUpdateModeEntry();
    void sectorTransferProgramsFlash();
    void diceAreaErasesThenProgramsApart_data();
    void diceAreaErasesThenProgramsApart();
    void neverProgramsDataThatFailedItsChecksum();
    void compoundMetaDataListsTheHeadersThatFollow();
    void versionCoversEveryAreaOfItsName_data();
    void versionCoversEveryAreaOfItsName();
    void replyFaults_data();
    void replyFaults();
    void areaStatusFaults();
    void updateModeEntryFaults();
    void framesWrittenBytes();
    void logsReceivedMessages();
};

void TestSimDevice::answers_data()
{
    QTest::addColumn<bool>("updateMode");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("model name") << false << QByteArray("F0 43 30 3E 14 00 70 01 F7")
                                << QByteArray("F0 43 10 3E 14 00 70 01 00 4B 54 34 38 78 76 4C 51"
                                              " 00 00 00 00 00 00 00 00 F7");
    // Each area takes 16 bytes after the status, 8 for its name and 8 for its version: 42 4F 4F 54
    // is BOOT and 56 31 2E 30 30 is V1.00. Three areas make a reply of 9 + 48 + 1 = 58 bytes.
    QTest::newRow("versions") << false << QByteArray("F0 43 30 3E 14 00 70 02 F7")
                              << QByteArray("F0 43 10 3E 14 00 70 02 00"
                                            " 42 4F 4F 54 00 00 00 00 56 31 2E 30 30 00 00 00"
                                            " 4D 41 49 4E 00 00 00 00 56 31 2E 30 33 00 00 00"
                                            " 44 49 43 45 00 00 00 00 56 31 2E 31 30 00 00 00 F7");
    QTest::newRow("versions in update mode") << true << QByteArray("F0 43 30 3E 14 00 70 02 F7")
                                             << QByteArray("F0 43 10 3E 14 00 70 02 00"
                                                           " 42 4F 4F 54 00 00 00 00 56 31 2E 30 30 00 00 00"
                                                           " 4D 41 49 4E 00 00 00 00 56 31 2E 30 33 00 00 00"
                                                           " 44 49 43 45 00 00 00 00 56 31 2E 31 30 00 00 00 F7");
    // 01 is the status for a malformed request. This reply keeps its length, with 16 zero bytes
    // where the name would be; the refused versions reply in the next row leaves its list out.
    QTest::newRow("model name with a payload") << false << QByteArray("F0 43 30 3E 14 00 70 01 00 F7")
                                               << QByteArray("F0 43 10 3E 14 00 70 01 01 00 00 00 00 00 00 00 00"
                                                             " 00 00 00 00 00 00 00 00 F7");
    QTest::newRow("versions with a payload") << false << QByteArray("F0 43 30 3E 14 00 70 02 05 F7")
                                             << QByteArray("F0 43 10 3E 14 00 70 02 01 F7");
    QTest::newRow("update-mode entry with a payload") << false << QByteArray("F0 43 30 3E 14 00 70 0A 01 00 F7")
                                                      << QByteArray("F0 43 10 3E 14 00 70 0A 01 01 F7");
    // The request is well formed, so 02 is about the mode. The sector number comes back after the
    // status: 00 00 50 is 0x50.
    QTest::newRow("area setting in normal mode") << false
                                                 << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 00 00 00 20 00 00 74 F7")
                                                 << QByteArray("F0 43 10 3E 14 00 70 03 02 00 00 50 F7");
    QTest::newRow("checksum in normal mode") << false << QByteArray("F0 43 10 3E 14 00 70 08 00 01 2E F7")
                                             << QByteArray("F0 43 10 3E 14 00 70 09 02 F7");
    // A single packed byte is no complete group, and that counts before the mode: the status is
    // 01, not 02. The bulk checksum itself is right: from byte 7 on, 00 + 70 + 01 + 7F + 10 =
    // 0x100, whose lower seven bits are 0.
    QTest::newRow("meta data in normal mode, packing short") << false
                                                             << QByteArray("F0 43 00 3E 00 04 14 00 70 01 7F 10 F7")
                                                             << QByteArray("F0 43 00 3E 00 04 14 00 70 02 01 0D F7");
    // The same request as in normal mode above, now refused with 03 for its order: no header has
    // been accepted yet.
    QTest::newRow("area setting without header") << true
                                                 << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 00 00 00 20 00 00 74 F7")
                                                 << QByteArray("F0 43 10 3E 14 00 70 03 03 00 00 50 F7");
    QTest::newRow("area setting cut short") << true << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 00 00 F7")
                                            << QByteArray("F0 43 10 3E 14 00 70 03 01 00 00 50 F7");
    // Three 7-bit bytes hold 21 bits, so a 16-bit number can have at most 03 in the first. With 04
    // the number cannot be used and comes back as 0; in the next rows it is good and comes back as
    // 0x50.
    QTest::newRow("area setting 16-bit field out of range")
        << true << QByteArray("F0 43 30 3E 14 00 70 03 04 00 50 00 00 00 20 00 00 74 F7")
        << QByteArray("F0 43 10 3E 14 00 70 03 01 00 00 00 F7");
    // Five 7-bit bytes hold 35 bits, so 32 bits allow at most 0F in the first byte; 10 is just
    // past that.
    QTest::newRow("area setting 32-bit field out of range")
        << true << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 10 00 00 20 00 00 74 F7")
        << QByteArray("F0 43 10 3E 14 00 70 03 01 00 00 50 F7");
    // Of the two checksum bytes the first holds one bit, so 02 is out of range.
    QTest::newRow("area setting 8-bit field out of range")
        << true << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 00 00 00 20 00 02 74 F7")
        << QByteArray("F0 43 10 3E 14 00 70 03 01 00 00 50 F7");
    QTest::newRow("area setting one byte too many")
        << true << QByteArray("F0 43 30 3E 14 00 70 03 00 00 50 00 00 00 20 00 00 74 00 F7")
        << QByteArray("F0 43 10 3E 14 00 70 03 01 00 00 50 F7");
    // The count covers the bytes from 7 up to the checksum. Here these are 00 70 01 7F, which
    // makes 4, but the request says 5.
    QTest::newRow("bulk count wrong") << true << QByteArray("F0 43 00 3E 00 05 14 00 70 01 7F 10 F7")
                                      << QByteArray("F0 43 00 3E 00 04 14 00 70 02 01 0D F7");
    // The count is right this time, and the checksum is 11 where 10 would make the sum come out.
    QTest::newRow("bulk checksum wrong") << true << QByteArray("F0 43 00 3E 00 04 14 00 70 01 7F 11 F7")
                                         << QByteArray("F0 43 00 3E 00 04 14 00 70 02 01 0D F7");
    // A well-formed block: number 1, seven data bytes and the byte for their high bits. That
    // leaves the order as the reason for 03, and the block number 00 00 01 comes back after it.
    QTest::newRow("block without announced sector")
        << true << QByteArray("F0 43 00 3E 00 0E 14 00 70 05 00 00 01 01 02 03 04 05 06 07 00 6E F7")
        << QByteArray("F0 43 00 3E 00 07 14 00 70 06 03 00 00 01 06 F7");
    QTest::newRow("compound without headers") << true << QByteArray("F0 43 00 3E 00 03 14 00 70 03 0D F7")
                                              << QByteArray("F0 43 00 3E 00 04 14 00 70 04 01 0B F7");
    // The sum 01 2E after the leading byte is in range, so it is the 01 in place of 00 that makes
    // this malformed.
    QTest::newRow("checksum leading byte not 0") << true << QByteArray("F0 43 10 3E 14 00 70 08 01 01 2E F7")
                                                 << QByteArray("F0 43 10 3E 14 00 70 09 01 F7");
    QTest::newRow("checksum without header") << true << QByteArray("F0 43 10 3E 14 00 70 08 00 01 2E F7")
                                             << QByteArray("F0 43 10 3E 14 00 70 09 03 F7");
    QTest::newRow("erase and program without sector") << true << QByteArray("F0 43 30 3E 14 00 70 07 00 00 50 F7")
                                                      << QByteArray("F0 43 10 3E 14 00 70 07 03 00 00 50 F7");
    QTest::newRow("sector erase without sector") << true << QByteArray("F0 43 30 3E 14 00 70 05 00 00 50 F7")
                                                 << QByteArray("F0 43 10 3E 14 00 70 05 03 00 00 50 F7");
    // Two bytes where a sector number needs three. No number can be read, so the reply has 0 in
    // its place.
    QTest::newRow("sector program cut short") << true << QByteArray("F0 43 30 3E 14 00 70 06 00 50 F7")
                                              << QByteArray("F0 43 10 3E 14 00 70 06 01 00 00 00 F7");
}

void TestSimDevice::answers()
{
    QFETCH(bool, updateMode);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    SimDevice device;
    if (updateMode)
        enterUpdateMode(device);
    const std::vector<SimEvent> events = device.receive(toBytes(request));
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].kind, SimEvent::Reply);
    QCOMPARE(events[0].delayMs, 0);
    QCOMPARE(toHex(events[0].message), toHex(toBytes(reply)));
    // An error status is still an answer. refusedCount() is for messages that get none, as in the
    // next test.
    QCOMPARE(device.refusedCount(), 0);
}

void TestSimDevice::refusesWithoutAnswer_data()
{
    QTest::addColumn<QByteArray>("request");

    // Unlike the malformed requests above, these get no reply at all, not even an error status.
    QTest::newRow("foreign maker") << QByteArray("F0 42 30 3E 14 00 70 01 F7");
    QTest::newRow("8-bit byte inside") << QByteArray("F0 43 30 3E 14 00 70 81 F7");
    QTest::newRow("no end byte") << QByteArray("F0 43 30 3E 14 00 70 01 00");
    QTest::newRow("too short") << QByteArray("F0 43 F7");
    // The byte after the maker's has to suit the type: the model name is asked for with 0x30 and
    // the checksum is sent with 0x10. This row and the next swap the two.
    QTest::newRow("model name in the 0x10 form") << QByteArray("F0 43 10 3E 14 00 70 01 F7");
    QTest::newRow("checksum in the 0x30 form") << QByteArray("F0 43 30 3E 14 00 70 08 00 01 2E F7");
    QTest::newRow("form byte 0x1F") << QByteArray("F0 43 1F 3E 14 00 70 01 F7");
    QTest::newRow("form byte 0x20") << QByteArray("F0 43 20 3E 14 00 70 01 F7");
    QTest::newRow("identification byte") << QByteArray("F0 43 30 3F 14 00 70 01 F7");
    QTest::newRow("fixed bytes") << QByteArray("F0 43 30 3E 14 00 71 01 F7");
    QTest::newRow("type 4 is no request") << QByteArray("F0 43 30 3E 14 00 70 04 F7");
    QTest::newRow("type 0x0A alone") << QByteArray("F0 43 30 3E 14 00 70 0A F7");
    QTest::newRow("type 0x0A 0x03") << QByteArray("F0 43 30 3E 14 00 70 0A 03 F7");
    QTest::newRow("restart with a payload") << QByteArray("F0 43 30 3E 14 00 70 0A 02 00 F7");
    // Count and checksum are right in the bulk rows (here 70 + 07 + 7F + 0A = 0x100), so these are
    // refused for the type, the fixed bytes and the missing payload.
    QTest::newRow("bulk data type 7") << QByteArray("F0 43 00 3E 00 04 14 00 70 07 7F 0A F7");
    QTest::newRow("bulk fixed bytes") << QByteArray("F0 43 00 3E 00 04 15 00 70 01 7F 10 F7");
    QTest::newRow("bulk without payload") << QByteArray("F0 43 00 3E 00 02 14 00 70 10 F7");
}

void TestSimDevice::refusesWithoutAnswer()
{
    QFETCH(QByteArray, request);

    for (bool updateMode : { false, true }) {
        SimDevice device;
        if (updateMode)
            enterUpdateMode(device);
        // Read after the entry, because entering update mode counts as a restart itself.
        const int restarts = device.restartCount();
        QVERIFY(device.receive(toBytes(request)).empty());
        // Exactly one also shows that the requests of enterUpdateMode() were not refused.
        QCOMPARE(device.refusedCount(), 1);
        QVERIFY(!device.lastRefusal().empty());
        QCOMPARE(device.restartCount(), restarts);
        QCOMPARE(device.mode(), updateMode ? SimDevice::Mode::Update : SimDevice::Mode::Normal);
    }
}

void TestSimDevice::refusesMalformedTransfer()
{
    RequestBuilder rb;
    // 600 bytes travel as blocks of 256, 256 and 88. With two sectors the header has 84 + 2 * 16 =
    // 116 bytes.
    const TestArea area = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 600 }, { 0x51, 300 } });

    SimDevice device;
    enterUpdateMode(device);

    // Sector count that does not match the header length.
    ByteVector header = area.header;
    // Three sectors would need a header of 132 bytes, and this one has 116.
    header[80] = 3;
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(header)))), int(SimDevice::Malformed));

    // Data length that is not the sum of the sectors.
    header = area.header;
    // Turns the data length from 900 into 901.
    header[4] ^= 1;
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(header)))), int(SimDevice::Malformed));

    // An area the device does not have.
    const TestArea foreign = TestArea::make("FOO", "V1.04", 256, { { 0x50, 600 } });
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(foreign.header)))), int(SimDevice::UnknownArea));

    // A set bit where the short last group of the packing has no data.
    ByteVector payload { 0x01 };
    appendPacked(area.header.data(), int(area.header.size()), &payload);
    ByteVector bent = payload;
    // 116 header bytes are 16 groups of seven and 4 more. The high-bits byte of that last group
    // ends the payload, and its three lowest bits belong to no data byte.
    bent.back() |= 0x01;
    QCOMPARE(statusOf(onlyReply(device.receive(rb.bulk(eCmd_MetaDataTransmit, bent)))), int(SimDevice::Malformed));
    bent = payload;
    // Here the packing is intact but one byte too long.
    bent.push_back(0);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.bulk(eCmd_MetaDataTransmit, bent)))), int(SimDevice::Malformed));

    // Nothing of the above was taken as the header.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(0x50, 600, area.sectors[0].checksum)))),
             int(SimDevice::OutOfSequence));

    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(area.header)))), int(SimDevice::Ok));
    // Announcements must match the header's table.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(0x52, 600, area.sectors[0].checksum)))),
             int(SimDevice::NotInHeader));
    // Number, length and checksum are changed one at a time. The right announcement after them is
    // accepted, so the refused ones have not upset the transfer.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(0x50, 601, area.sectors[0].checksum)))),
             int(SimDevice::NotInHeader));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(0x50, 600, area.sectors[0].checksum ^ 1)))),
             int(SimDevice::NotInHeader));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(0x50, 600, area.sectors[0].checksum)))),
             int(SimDevice::Ok));

    // Block data of the wrong length: 256 bytes are due for block 1, 88 for the last.
    const std::uint8_t *d = area.sectors[0].data.data();
    // (The packing cannot tell 255 bytes from 256 ending in 0, so the lengths differ by groups.)
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 249)))), int(SimDevice::Malformed));
    // 249, 256 and 263 bytes are 35, 36 and 37 groups of seven with 4 bytes over, so the two wrong
    // lengths are one packed group short and one too long.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 263)))), int(SimDevice::Malformed));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 256)))), int(SimDevice::Ok));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(2, d + 256, 256)))), int(SimDevice::Ok));
    // 84 bytes fill exactly 12 groups, where the 88 that are due need a 13th.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(3, d + 512, 84)))), int(SimDevice::Malformed));
    // A byte more in the same group shows in the padding.
    ByteVector longer(d + 512, d + 600);
    // 89 bytes also take 13 groups, so the packed length is right. The extra byte must not be 0,
    // or it would look like padding.
    longer.push_back(0x55);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(3, longer.data(), 89)))), int(SimDevice::Malformed));
    QVERIFY(device.flash().empty());
}

void TestSimDevice::refusesOutOfOrderTransfer()
{
    RequestBuilder rb;
    const TestArea area = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 600 }, { 0x51, 300 } });
    const TestArea::Sector &s = area.sectors[0];
    const std::uint8_t *d = s.data.data();

    SimDevice device;
    enterUpdateMode(device);
    // Fails without a header, and again below with a header but no announced sector. Both must
    // come before a block.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 256)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(area.header)))), int(SimDevice::Ok));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 256)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.areaSetting(s.number, 600, s.checksum)))), int(SimDevice::Ok));

    // Blocks count from 1, so 0 is refused, and so is 2 as long as 1 has not arrived. Neither
    // keeps block 1 from being accepted afterwards.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(0, d, 256)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(2, d + 256, 256)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 256)))), int(SimDevice::Ok));
    // The same block again is taken: its first reply may have been lost.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(1, d, 256)))), int(SimDevice::Ok));
    // The sector has three blocks, and after block 1 the next is 2. The refusal leaves block 2
    // acceptable.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(4, d, 256)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.block(2, d + 256, 256)))), int(SimDevice::Ok));

    // Not all blocks yet: nothing is erased or programmed.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))),
             int(SimDevice::OutOfSequence));
    // The last block brings two replies, its own and the area status. With an Ok status the sector
    // may be programmed.
    const std::vector<ByteVector> last = repliesOf(device.receive(rb.block(3, d + 512, 88)));
    QCOMPARE(last.size(), std::size_t(2));
    QCOMPARE(statusOf(last[1]), int(SimDevice::Ok));

    // The wrong sector, and the "dice" commands for another area.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x51)))),
             int(SimDevice::OutOfSequence));
    // Erasing and programming as separate commands is for the area named dice. MAIN takes the
    // combined command.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorErase, 0x50)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorUpdate, 0x50)))), int(SimDevice::OutOfSequence));
    QVERIFY(device.flash().empty());

    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))), int(SimDevice::Ok));
    // The area checksum wants every sector of the area programmed.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.checksum(area.areaChecksum())))), int(SimDevice::OutOfSequence));
    // The refused area checksum leaves the programmed sector as it is.
    QCOMPARE(device.flashSector(0x50), s.data);
}

void TestSimDevice::reportsModelNameThenUpdateModeEntry()
{
    RequestBuilder rb;
    SimConfig config;
    config.restartDelayMs = 1234;
    SimDevice device(config);

    const std::vector<SimEvent> entry = device.receive(rb.updateModeEntry());
    QCOMPARE(entry.size(), std::size_t(1));
    // The entry request gets no reply, only a Leave event whose delay is the configured time away.
    // The model changes to update mode at once; letting the delay pass is up to whoever handles
    // the event.
    QCOMPARE(entry[0].kind, SimEvent::Leave);
    QCOMPARE(entry[0].delayMs, 1234);
    QCOMPARE(device.mode(), SimDevice::Mode::Update);
    QVERIFY(device.entryReportPending());

    // Versions first leave the report waiting for the model name.
    QCOMPARE(repliesOf(device.receive(rb.versions())).size(), std::size_t(1));
    QVERIFY(device.entryReportPending());

    const std::vector<SimEvent> named = device.receive(rb.modelName());
    QCOMPARE(named.size(), std::size_t(2));
    // 9 bytes up to the status, 16 for the name and the end byte. The length is that of normal
    // mode, since the entry report comes as a message of its own.
    QCOMPARE(named[0].message.size(), std::size_t(26));
    QCOMPARE(named[0].message[7], std::uint8_t(0x01));
    QCOMPARE(toHex(named[1].message), QByteArray("F0 43 10 3E 14 00 70 0A 01 00 F7"));
    // The delays must not decrease along the list, or the entry report would be due before the
    // model name.
    QVERIFY(named[0].delayMs <= named[1].delayMs);

    // Reported once only.
    QCOMPARE(device.receive(rb.modelName()).size(), std::size_t(1));

    const std::vector<SimEvent> restart = device.receive(rb.restart());
    QCOMPARE(restart.size(), std::size_t(1));
    QCOMPARE(restart[0].kind, SimEvent::Leave);
    QCOMPARE(device.mode(), SimDevice::Mode::Normal);
    // A return to normal mode leaves no entry report, so the model name comes alone. The entry and
    // this restart make two restarts.
    QCOMPARE(device.receive(rb.modelName()).size(), std::size_t(1));
    QCOMPARE(device.restartCount(), 2);
}

void TestSimDevice::sectorTransferProgramsFlash()
{
    RequestBuilder rb;
    const TestArea area = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 600 }, { 0x51, 300 } });
    SimConfig config;
    // Two different times, so that the 12 ms checked below show the combined command to take both,
    // 7 + 5.
    config.eraseMs = 7;
    config.programMs = 5;
    SimDevice device(config);
    enterUpdateMode(device);

    QCOMPARE(toHex(onlyReply(device.receive(rb.metaData(area.header)))),
             QByteArray("F0 43 00 3E 00 04 14 00 70 02 00 0E F7"));

    const TestArea::Sector &s = area.sectors[0];
    QCOMPARE(toHex(onlyReply(device.receive(rb.areaSetting(0x50, 600, s.checksum)))),
             QByteArray("F0 43 10 3E 14 00 70 03 00 00 00 50 F7"));
    QCOMPARE(toHex(onlyReply(device.receive(rb.block(1, s.data.data(), 256)))),
             QByteArray("F0 43 00 3E 00 07 14 00 70 06 00 00 00 01 09 F7"));
    QCOMPARE(toHex(onlyReply(device.receive(rb.block(2, s.data.data() + 256, 256)))),
             QByteArray("F0 43 00 3E 00 07 14 00 70 06 00 00 00 02 08 F7"));

    // After the last block: its reply, then the area status with sector, byte count and checksum.
    const std::vector<ByteVector> last = repliesOf(device.receive(rb.block(3, s.data.data() + 512, 88)));
    QCOMPARE(last.size(), std::size_t(2));
    QCOMPARE(toHex(last[0]), QByteArray("F0 43 00 3E 00 07 14 00 70 06 00 00 00 03 07 F7"));
    // Type 04, status, sector 00 00 50, then the byte count 00 00 00 04 58, which is 4 * 128 + 88
    // = 600. The checksum follows in two bytes.
    const ByteVector status = concat({ fromHex("F0 43 10 3E 14 00 70 04 00 00 00 50 00 00 00 04 58"),
                                       field8(s.checksum), fromHex("F7") });
    QCOMPARE(toHex(last[1]), toHex(status));
    // A verified sector is not yet in flash; that takes the program command.
    QVERIFY(device.flash().empty());

    const std::vector<SimEvent> program = device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50));
    QCOMPARE(toHex(onlyReply(program)), QByteArray("F0 43 10 3E 14 00 70 07 00 00 00 50 F7"));
    QCOMPARE(program[0].delayMs, 12);
    QCOMPARE(device.flashSector(0x50), s.data);

    // A lost reply makes the updater ask again; the device programs the same data again.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))), int(SimDevice::Ok));

    const std::vector<SimEvent> second = sendSector(device, area, area.sectors[1]);
    // The header stays in force after the first sector is programmed, so the second needs its
    // announcement and blocks, but no new meta data.
    QCOMPARE(second.size(), std::size_t(2));
    QCOMPARE(statusOf(second[1].message), int(SimDevice::Ok));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x51)))), int(SimDevice::Ok));
    QCOMPARE(device.flashSector(0x51), area.sectors[1].data);

    QCOMPARE(toHex(onlyReply(device.receive(rb.checksum(area.areaChecksum())))),
             QByteArray("F0 43 10 3E 14 00 70 09 00 F7"));
    // From its first program on the area reports no version; the new one shows after the restart.
    QCOMPARE(device.versions()[1].version, std::string());
    device.receive(rb.restart());
    QCOMPARE(device.versions()[1].version, std::string("V1.04"));
    // BOOT was not part of the write and keeps its version. The two sectors written stay in flash
    // through the restart.
    QCOMPARE(device.versions()[0].version, std::string("V1.00"));
    QCOMPARE(device.flash().size(), std::size_t(2));
}

void TestSimDevice::diceAreaErasesThenProgramsApart_data()
{
    QTest::addColumn<bool>("turkish");
    QTest::newRow("C locale") << false;
    // The image names the area "dice", the device "DICE": the same under every locale.
    QTest::newRow("Turkish locale") << true;
}

void TestSimDevice::diceAreaErasesThenProgramsApart()
{
    QFETCH(bool, turkish);
    const TurkishLocale locale(turkish);
    if (turkish && !locale.isActive())
        QSKIP("this machine cannot build a Turkish locale");
    RequestBuilder rb;
    // 4096 bytes make 16 full blocks of 256, with no short one at the end.
    const TestArea area = TestArea::make("dice", "V2.00", 256, { { 0x70, 4096 } });
    SimConfig config;
    // Different times show which step a reply waited for: 50 for the erase, 30 for the program.
    config.eraseMs = 50;
    config.programMs = 30;
    SimDevice device(config);
    enterUpdateMode(device);

    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(area.header)))), int(SimDevice::Ok));
    const std::vector<SimEvent> last = sendSector(device, area, area.sectors[0]);
    QCOMPARE(last.size(), std::size_t(2));
    QCOMPARE(statusOf(last[1].message), int(SimDevice::Ok));

    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x70)))),
             int(SimDevice::OutOfSequence));
    // The sector is verified, but this area has to be erased by a command of its own before it can
    // be programmed.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorUpdate, 0x70)))), int(SimDevice::OutOfSequence));
    QVERIFY(device.flash().empty());

    const std::vector<SimEvent> erase = device.receive(rb.sector(eCmd_SectorErase, 0x70));
    QCOMPARE(toHex(onlyReply(erase)), QByteArray("F0 43 10 3E 14 00 70 05 00 00 00 70 F7"));
    QCOMPARE(erase[0].delayMs, 50);
    // Between the two commands the sector reads as erased, 0xFF throughout, with none of the new
    // data in it.
    QCOMPARE(device.flashSector(0x70), ByteVector(4096, 0xFF));

    const std::vector<SimEvent> program = device.receive(rb.sector(eCmd_SectorUpdate, 0x70));
    QCOMPARE(toHex(onlyReply(program)), QByteArray("F0 43 10 3E 14 00 70 06 00 00 00 70 F7"));
    QCOMPARE(program[0].delayMs, 30);
    QCOMPARE(device.flashSector(0x70), area.sectors[0].data);

    QCOMPARE(statusOf(onlyReply(device.receive(rb.checksum(area.areaChecksum())))), int(SimDevice::Ok));
    device.receive(rb.restart());
    // The device keeps its own spelling of the name and takes the version from the image's header.
    QCOMPARE(device.versions()[2].name, std::string("DICE"));
    QCOMPARE(device.versions()[2].version, std::string("V2.00"));
}

void TestSimDevice::neverProgramsDataThatFailedItsChecksum()
{
    RequestBuilder rb;
    TestArea area = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 512 }, { 0x51, 512 } });
    SimDevice device;
    enterUpdateMode(device);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(area.header)))), int(SimDevice::Ok));

    // One byte of the data differs from what the header's checksum was made for.
    TestArea::Sector bad = area.sectors[0];
    // Byte 300 travels in the second block. bad.checksum is still the one from the header, so the
    // announcement is accepted and the difference shows after the last block. Flipping 0x40 moves
    // the sum by 64, so the checksums are sure to differ.
    bad.data[300] ^= 0x40;
    std::vector<SimEvent> last = sendSector(device, area, bad);
    QCOMPARE(last.size(), std::size_t(2));
    QCOMPARE(statusOf(last[1].message), int(SimDevice::Mismatch));
    // Bytes 17 and 18 of the area status carry the checksum of the data that arrived, not the
    // announced one.
    const ByteVector computed = field8(TestArea::checksumOf(bad.data));
    QCOMPARE(last[1].message[17], computed[0]);
    QCOMPARE(last[1].message[18], computed[1]);
    // A failed check closes the way to the program command, so the wrong data never reaches flash.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))),
             int(SimDevice::OutOfSequence));
    QVERIFY(device.flash().empty());

    // The sector again, as the updater repeats it after a failed status.
    last = sendSector(device, area, area.sectors[0]);
    QCOMPARE(statusOf(last[1].message), int(SimDevice::Ok));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))), int(SimDevice::Ok));
    last = sendSector(device, area, area.sectors[1]);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x51)))), int(SimDevice::Ok));

    // Both sectors are programmed at this point, and the sum is one off. The data alone is not
    // enough: without a matching checksum the area does not count as confirmed.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.checksum(area.areaChecksum() + 1)))), int(SimDevice::Mismatch));
    // A partly confirmed area reports no version after the restart, so that it is updated again.
    device.receive(rb.restart());
    QCOMPARE(device.versions()[1].version, std::string());
}

void TestSimDevice::compoundMetaDataListsTheHeadersThatFollow()
{
    RequestBuilder rb;
    const TestArea a = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 600 } });
    const TestArea b = TestArea::make("MAIN", "V1.04", 256, { { 0x60, 300 } }, 7);
    const TestArea c = TestArea::make("BOOT", "V1.04", 256, { { 0x10, 300 } }, 9);
    SimDevice device;
    enterUpdateMode(device);

    QCOMPARE(toHex(onlyReply(device.receive(rb.compound({ a.header, b.header })))),
             QByteArray("F0 43 00 3E 00 04 14 00 70 04 00 0C F7"));
    // BOOT is an area the device has, so the refusal comes from the list in the compound. The
    // headers on that list may follow in another order, b before a.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(c.header)))), int(SimDevice::OutOfSequence));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(b.header)))), int(SimDevice::Ok));
    QCOMPARE(statusOf(onlyReply(device.receive(rb.metaData(a.header)))), int(SimDevice::Ok));

    // A compound whose second header is cut short.
    ByteVector payload { 0x03 };
    appendPacked(a.header.data(), int(a.header.size()), &payload);
    appendPacked(b.header.data(), int(b.header.size()), &payload);
    // Takes off the last packed group. The 100 bytes of b's header fill 14 groups and 2 bytes of a
    // 15th, so 98 are left.
    payload.resize(payload.size() - 8);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.bulk(eCmd_CompoundMetaDataTransmit, payload)))),
             int(SimDevice::Malformed));
}

void TestSimDevice::versionCoversEveryAreaOfItsName_data()
{
    QTest::addColumn<QString>("secondName");
    // In order: a or b, the first or second area written and its checksum confirmed; B, the second
    // area written again without its checksum.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("mainVersion");
    QTest::addColumn<bool>("updateMode");

    // The second MAIN area is on the list but was never written, so the name as a whole is
    // unfinished: no version, and the device starts in update mode.
    QTest::newRow("two MAIN areas, the first confirmed") << "MAIN" << "a" << "" << true;
    QTest::newRow("two MAIN areas, both confirmed") << "MAIN" << "ab" << "V1.04" << false;
    // B programs the second area again, which takes back its confirmation. Confirming the first
    // area once more does not make up for that.
    QTest::newRow("two MAIN areas, the second written again") << "MAIN" << "abBa" << "" << true;
    // The two spellings are one name to the device, so this comes out as two MAIN areas do.
    QTest::newRow("MAIN and main, the first confirmed") << "main" << "a" << "" << true;
    // Under a different name the unwritten area does not hold MAIN back. BOOT itself was not
    // touched, and the device starts in normal mode.
    QTest::newRow("MAIN and BOOT, MAIN confirmed") << "BOOT" << "a" << "V1.04" << false;
}

// The compound meta data names the areas the stay writes; the power is cut before the restart.
void TestSimDevice::versionCoversEveryAreaOfItsName()
{
    QFETCH(QString, secondName);
    QFETCH(QString, steps);
    QFETCH(QString, mainVersion);
    QFETCH(bool, updateMode);

    RequestBuilder rb;
    const TestArea first = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 600 } });
    const TestArea second = TestArea::make(secondName.toStdString(), "V1.04", 256, { { 0x60, 300 } }, 7);
    SimDevice device;
    enterUpdateMode(device);
    QCOMPARE(statusOf(onlyReply(device.receive(rb.compound({ first.header, second.header })))), int(SimDevice::Ok));
    // b and B both write the second area; B leaves out the checksum request.
    for (QChar step : steps)
        QVERIFY(writeArea(device, step == QLatin1Char('a') ? first : second, step != QLatin1Char('B')));

    SimConfig config;
    // A new device takes over the state of the old one and starts as after a power cut, without a
    // restart request having been sent.
    config.state = device.state();
    config.powerCycle = true;
    const SimDevice restarted(config);
    QCOMPARE(restarted.versions()[1].version, mainVersion.toStdString());
    QCOMPARE(restarted.mode(), updateMode ? SimDevice::Mode::Update : SimDevice::Mode::Normal);
}

void TestSimDevice::replyFaults_data()
{
    QTest::addColumn<QString>("fault");
    // Per version request, four in a row: how many replies, and what is special about them.
    QTest::addColumn<QList<int>>("replies");
    QTest::addColumn<int>("special");

    // special counts from 0 and the fault's ordinal from 1: delay:1:3 hits the third request,
    // index 2. With -1 no reply that arrives looks different. Here the second and third replies
    // are dropped and the fourth is normal again.
    QTest::newRow("drop") << "drop:1:2:2" << QList<int> { 1, 0, 0, 1 } << -1;
    QTest::newRow("duplicate") << "duplicate:1:2" << QList<int> { 1, 2, 1, 1 } << 1;
    QTest::newRow("delay") << "delay:1:3" << QList<int> { 1, 1, 1, 1 } << 2;
    QTest::newRow("badlength") << "badlength:1:1" << QList<int> { 1, 1, 1, 1 } << 0;
    QTest::newRow("status") << "status:1:4" << QList<int> { 1, 1, 1, 1 } << 3;
    QTest::newRow("badstatus") << "badstatus:1:2" << QList<int> { 1, 1, 1, 1 } << 1;
    // Once gone, the device also leaves the third and fourth requests without a reply.
    QTest::newRow("vanish") << "vanish:1:2" << QList<int> { 1, 0, 0, 0 } << 1;
    // Command 4 is the model name, which this test never asks for. These are the updater's command
    // numbers, not the type bytes: the version request is command 1 but type 02.
    QTest::newRow("other command") << "drop:4:1" << QList<int> { 1, 1, 1, 1 } << -1;
}

void TestSimDevice::replyFaults()
{
    QFETCH(QString, fault);
    QFETCH(QList<int>, replies);
    QFETCH(int, special);

    SimConfig config;
    QVERIFY(config.addFault(fault));
    config.faultDelayMs = 4321;
    SimDevice device(config);
    RequestBuilder rb;
    // A device without faults supplies the reply to compare with.
    const ByteVector normal = onlyReply(SimDevice().receive(rb.versions()));
    QCOMPARE(normal.size(), std::size_t(58));

    for (int i = 0; i < replies.size(); ++i) {
        const std::vector<SimEvent> events = device.receive(rb.versions());
        const std::vector<ByteVector> got = repliesOf(events);
        QCOMPARE(int(got.size()), replies[i]);
        if (i != special) {
            for (const SimEvent &e : events) {
                // Replies outside the fault's range must be the normal ones to the byte, and
                // undelayed.
                QCOMPARE(e.message, normal);
                QCOMPARE(e.delayMs, 0);
            }
            continue;
        }
        const SimFaultKind kind = config.faults[0].kind;
        if (kind == SimFaultKind::Duplicate) {
            QCOMPARE(got[0], normal);
            QCOMPARE(got[1], normal);
        } else if (kind == SimFaultKind::Delay) {
            QCOMPARE(events[0].delayMs, 4321);
            QCOMPARE(got[0], normal);
        } else if (kind == SimFaultKind::BadLength) {
            ByteVector longer = normal;
            // The extra byte goes in front of F7, so the message still ends as it should and is
            // wrong in its length alone, 59 bytes for 58.
            longer.insert(longer.end() - 1, 0);
            QCOMPARE(got[0], longer);
        } else if (kind == SimFaultKind::Status) {
            // An injected status replies as a real refusal does: 7F and no version list. The
            // badstatus form has one byte more after the status.
            QCOMPARE(toHex(got[0]), QByteArray("F0 43 10 3E 14 00 70 02 7F F7"));
        } else if (kind == SimFaultKind::BadStatus) {
            QCOMPARE(toHex(got[0]), QByteArray("F0 43 10 3E 14 00 70 02 7F 00 F7"));
        } else if (kind == SimFaultKind::Vanish) {
            QCOMPARE(events.size(), std::size_t(1));
            QCOMPARE(events[0].kind, SimEvent::Leave);
            // A delay of -1 marks a device that does not come back.
            QCOMPARE(events[0].delayMs, -1);
            QVERIFY(device.isGone());
        }
    }
    // A request counts even when its reply is dropped. The vanishing device counts the second
    // request, the one it vanishes at, and none after it.
    QCOMPARE(device.requestCount(eCmd_VersionNumber), config.faults[0].kind == SimFaultKind::Vanish ? 2 : 4);
}

void TestSimDevice::areaStatusFaults()
{
    RequestBuilder rb;
    const TestArea area = TestArea::make("MAIN", "V1.04", 256, { { 0x50, 512 } });
    SimConfig config;
    // Each fault picks its own moment: the first and second area status, the fourth block and the
    // second erase-and-program. 512 bytes are two blocks, so block 4 ends the second send, the one
    // whose area status is dropped.
    QVERIFY(config.addFault(QStringLiteral("status:8:1")));
    QVERIFY(config.addFault(QStringLiteral("drop:8:2")));
    QVERIFY(config.addFault(QStringLiteral("badlength:7:4")));
    QVERIFY(config.addFault(QStringLiteral("status:9:2")));
    SimDevice device(config);
    enterUpdateMode(device);
    device.receive(rb.metaData(area.header));

    // A refused area status leaves the data unverified.
    std::vector<ByteVector> last = repliesOf(sendSector(device, area, area.sectors[0]));
    QCOMPARE(last.size(), std::size_t(2));
    QCOMPARE(statusOf(last[1]), int(SimDevice::Injected));
    // Refused for its order, but it still counts as the first erase-and-program. That makes the
    // next one the second, which status:9:2 hits.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))),
             int(SimDevice::OutOfSequence));

    // The second report is lost; the data is verified all the same. The block reply is one
    // byte long but still a well-formed bulk dump.
    last = repliesOf(sendSector(device, area, area.sectors[0]));
    QCOMPARE(last.size(), std::size_t(1));
    // A block reply normally has 16 bytes. The fault adds one, and the count in byte 5 goes from 7
    // to 8 to match.
    QCOMPARE(last[0].size(), std::size_t(17));
    QCOMPARE(last[0][5], std::uint8_t(8));
    std::uint32_t sum = 0;
    // Adds the bytes from 7 up to and including the checksum, leaving out the end byte. The lower
    // seven bits must come out as 0.
    for (std::size_t i = 7; i + 1 < last[0].size(); ++i)
        sum += last[0][i];
    QCOMPARE(sum & 0x7F, 0u);
    // The device sends area status reports unasked, so the count is of reports, and the dropped
    // one is in it.
    QCOMPARE(device.requestCount(eCmd_UpdateAreaStatus), 2);

    // A refused erase-and-program programs nothing; the next one does.
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))),
             int(SimDevice::Injected));
    // The injected refusal leaves flash empty and the verified data in place, so the request can
    // be repeated without sending the sector again.
    QVERIFY(device.flash().empty());
    QCOMPARE(statusOf(onlyReply(device.receive(rb.sector(eCmd_SectorEraseAndUpdate, 0x50)))), int(SimDevice::Ok));
    QCOMPARE(device.flashSector(0x50), area.sectors[0].data);
}

void TestSimDevice::updateModeEntryFaults()
{
    RequestBuilder rb;
    {
        // A refused entry: the device restarts, stays in normal mode and reports the failure.
        SimConfig config;
        // Command 2 is the update-mode entry. Its outcome arrives after the restart, so that is
        // where the injected status 7F shows.
        QVERIFY(config.addFault(QStringLiteral("status:2:1")));
        SimDevice device(config);
        const std::vector<SimEvent> entry = device.receive(rb.updateModeEntry());
        QCOMPARE(entry.size(), std::size_t(1));
        QCOMPARE(entry[0].kind, SimEvent::Leave);
        QCOMPARE(device.mode(), SimDevice::Mode::Normal);
        const std::vector<ByteVector> named = repliesOf(device.receive(rb.modelName()));
        QCOMPARE(named.size(), std::size_t(2));
        QCOMPARE(statusOf(named[0]), 0);
        QCOMPARE(toHex(named[1]), QByteArray("F0 43 10 3E 14 00 70 0A 01 7F F7"));
    }
    {
        // A lost model-name reply leaves the entry report to arrive on its own.
        SimConfig config;
        QVERIFY(config.addFault(QStringLiteral("drop:4:1")));
        SimDevice device(config);
        device.receive(rb.updateModeEntry());
        const std::vector<ByteVector> named = repliesOf(device.receive(rb.modelName()));
        QCOMPARE(named.size(), std::size_t(1));
        // Type 0x0A: the one message left is the entry report.
        QCOMPARE(named[0][7], std::uint8_t(0x0A));
    }
    {
        SimConfig config;
        QVERIFY(config.addFault(QStringLiteral("delay:2:1")));
        config.faultDelayMs = 99;
        SimDevice device(config);
        device.receive(rb.updateModeEntry());
        const std::vector<SimEvent> named = device.receive(rb.modelName());
        QCOMPARE(named.size(), std::size_t(2));
        // Both messages come from the one model-name request, yet the fault belongs to the entry
        // report, so the name itself is not held up.
        QCOMPARE(named[0].delayMs, 0);
        QCOMPARE(named[1].delayMs, 99);
    }
    {
        // The second restart does not come back.
        SimConfig config;
        QVERIFY(config.addFault(QStringLiteral("noreturn:2")));
        SimDevice device(config);
        // noreturn counts restarts, and the entry into update mode is the first. It still comes
        // back after the usual delay.
        QCOMPARE(device.receive(rb.updateModeEntry())[0].delayMs, config.restartDelayMs);
        QVERIFY(!device.isGone());
        const std::vector<SimEvent> restart = device.receive(rb.restart());
        QCOMPARE(restart.size(), std::size_t(1));
        QCOMPARE(restart[0].delayMs, -1);
        QVERIFY(device.isGone());
        // A device that is gone gives no events at all, not even a refusal.
        QVERIFY(device.receive(rb.modelName()).empty());
    }
    {
        SimConfig config;
        // Ends as noreturn does, but the ordinal counts restart requests, command 11, rather than
        // restarts.
        QVERIFY(config.addFault(QStringLiteral("vanish:11:1")));
        SimDevice device(config);
        const std::vector<SimEvent> restart = device.receive(rb.restart());
        QCOMPARE(restart.size(), std::size_t(1));
        QCOMPARE(restart[0].delayMs, -1);
        QVERIFY(device.isGone());
    }
}

void TestSimDevice::framesWrittenBytes()
{
    RequestBuilder rb;
    // Three good requests among loose bytes: two before the first F0, three of a message that the
    // next F0 breaks off, and an F7 with no message open. That makes the 6 stray bytes expected
    // below.
    const ByteVector stream = concat({ fromHex("00 55"), rb.modelName(), fromHex("F0 43 30"), rb.versions(),
                                       fromHex("F7"), rb.modelName() });
    std::vector<ByteVector> whole;
    {
        SimDevice device;
        whole = repliesOf(device.receiveBytes(stream.data(), stream.size()));
        QCOMPARE(whole.size(), std::size_t(3));
        QCOMPARE(whole[1][7], std::uint8_t(0x02));
        QCOMPARE(device.strayBytes(), std::size_t(2 + 3 + 1));
    }
    // The same stream in pieces of 1 to 7 bytes. Requests then run across the borders of the
    // pieces, so the device has to keep an unfinished message from one call to the next.
    for (std::size_t cut = 1; cut <= 7; ++cut) {
        SimDevice device;
        std::vector<ByteVector> pieces;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            // The last piece is shorter when cut does not divide the length.
            const std::size_t n = std::min(cut, stream.size() - at);
            const std::vector<ByteVector> r = repliesOf(device.receiveBytes(stream.data() + at, n));
            pieces.insert(pieces.end(), r.begin(), r.end());
        }
        QCOMPARE(pieces, whole);
    }

    // What follows a restart in the same write never reaches the device.
    SimDevice device;
    const ByteVector both = concat({ rb.restart(), rb.modelName() });
    const std::vector<SimEvent> events = device.receiveBytes(both.data(), both.size());
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].kind, SimEvent::Leave);
    // The model-name request is not even counted, so it was dropped before being handled, not
    // answered late.
    QCOMPARE(device.requestCount(eCmd_ModelName), 0);

    // A message longer than any request is dropped without an answer.
    SimDevice flooded;
    ByteVector flood { 0xF0 };
    // The size includes the F0 already there. With the end byte the message has kMaxMessageLength
    // + 11 bytes, none of which is an early F0 or F7.
    flood.resize(SimDevice::kMaxMessageLength + 10, 0x01);
    flood.push_back(0xF7);
    QVERIFY(flooded.receiveBytes(flood.data(), flood.size()).empty());
    // One refusal for the whole message, not one for each byte. The request after it is answered,
    // so the framing has recovered at the end byte.
    QCOMPARE(flooded.refusedCount(), 1);
    const ByteVector name = rb.modelName();
    QCOMPARE(repliesOf(flooded.receiveBytes(name.data(), name.size())).size(), std::size_t(1));
}

void TestSimDevice::logsReceivedMessages()
{
    // Declared before the device that holds a pointer to it, so that it is destroyed after the
    // device.
    DeviceLog log;
    SimDevice device(SimConfig(), &log);
    RequestBuilder rb;
    device.receive(rb.modelName());
    // A message from another maker is refused, but logged like the first. Two lines for two
    // messages also show that the model-name reply is not logged here.
    device.receive(fromHex("F0 42 F7"));
    const std::vector<std::string> lines = log.lines();
    QCOMPARE(lines.size(), std::size_t(2));
    // The number in front is checked for its form alone, as its value is not fixed by the test.
    const QRegularExpression form(QStringLiteral("^[0-9]+ H>D F0 43 30 3E 14 00 70 01 F7$"));
    QVERIFY2(form.match(QString::fromStdString(lines[0])).hasMatch(), lines[0].c_str());
    QVERIFY(QString::fromStdString(lines[1]).endsWith(QLatin1String(" H>D F0 42 F7")));
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
