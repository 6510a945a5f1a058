/*
 * Checks the exact bytes that ParameterChange and BulkDump hand to their target. A recording
 * target takes the place of the port: it keeps the messages in sent and answers with a
 * configurable sendResult, so the bytes and the return value can be checked apart. Qt Test runs a
 * test once for each row of its _data function, with new objects each time. The two classes report
 * differently: ParameterChange::request returns true even where nothing goes out, while
 * BulkDump::request returns false for a wrong command, an oversized payload or a failed send.
 */
#include "messagetestsupport.h"

#include "messages/bulkdump.h"
#include "messages/commandid.h"
#include "messages/parameterchange.h"

#include <QtTest>

// The requests the updater sends: parameter-change and bulk-dump envelopes around a payload.
class TestRequests : public QObject
{
    Q_OBJECT

private slots:
    void parameterChangeRequest_data();
    void parameterChangeRequest();
    void parameterChangeIgnoresSendResult();
    void sendForm_data();
    void sendForm();
    void bulkDumpRequest_data();
    void bulkDumpRequest();
    void bulkDumpLength_data();
    void bulkDumpLength();
    void bulkDumpSendFailures();
};

// A message that is sent consists of F0 43 30 3E 14 00 70, the command's own byte or bytes, the
// payload if there is one, and F7.
void TestRequests::parameterChangeRequest_data()
{
    QTest::addColumn<int>("commandId");
    QTest::addColumn<bool>("withPayload");
    QTest::addColumn<ByteVector>("payload");
    QTest::addColumn<ByteVector>("expected"); // empty: nothing is sent

    const ByteVector none;
    const ByteVector p123 = hexBytes("11 22 33");

    QTest::newRow("model name") << int(eCmd_ModelName) << false << none
                                << hexBytes("F0 43 30 3E 14 00 70 01 F7");
    QTest::newRow("version") << int(eCmd_VersionNumber) << false << none
                             << hexBytes("F0 43 30 3E 14 00 70 02 F7");
    // This command and restart share the byte 0A; the byte after it, 01 or 02, tells them apart.
    QTest::newRow("update mode entry") << int(eCmd_UpdateModeEntry) << false << none
                                       << hexBytes("F0 43 30 3E 14 00 70 0A 01 F7");
    QTest::newRow("restart") << int(eCmd_Restart) << false << none
                             << hexBytes("F0 43 30 3E 14 00 70 0A 02 F7");
    // The ten payload bytes are what the 16-, 32- and 8-bit field writers give for 0x0050, 4096
    // and 0x74: 00 00 50, 00 00 00 20 00 and 00 74.
    QTest::newRow("area setting") << int(eCmd_UpdateAreaSetting) << true
                                  << hexBytes("00 00 50 00 00 00 20 00 00 74")
                                  << hexBytes("F0 43 30 3E 14 00 70 03 00 00 50 00 00 00 20 00 00 74 F7");
    QTest::newRow("sector erase and update") << int(eCmd_SectorEraseAndUpdate) << true << p123
                                             << hexBytes("F0 43 30 3E 14 00 70 07 11 22 33 F7");
    // The third byte is 10 here instead of 30, so request() has to choose the form from the
    // command id.
    QTest::newRow("checksum in the 0x10 form") << int(eCmd_ChecksumNotify) << true
                                               << hexBytes("00 01 2E")
                                               << hexBytes("F0 43 10 3E 14 00 70 08 00 01 2E F7");
    QTest::newRow("sector erase") << int(eCmd_SectorErase) << true << p123
                                  << hexBytes("F0 43 30 3E 14 00 70 05 11 22 33 F7");
    QTest::newRow("sector update") << int(eCmd_SectorUpdate) << true << p123
                                   << hexBytes("F0 43 30 3E 14 00 70 06 11 22 33 F7");

    // These commands need a payload. Without one, request() must send nothing rather than a
    // message that ends after the command byte.
    QTest::newRow("sector erase without payload") << int(eCmd_SectorErase) << false << none << none;
    QTest::newRow("checksum without payload") << int(eCmd_ChecksumNotify) << false << none << none;
    QTest::newRow("area setting without payload")
        << int(eCmd_UpdateAreaSetting) << false << none << none;

    QTest::newRow("none") << int(eCmd_None) << false << none << none;
    QTest::newRow("port search") << int(eCmd_PortSearch) << false << none << none;
    QTest::newRow("area status") << int(eCmd_UpdateAreaStatus) << false << none << none;
    // Bulk-dump commands are dropped here even with a payload, because this envelope has neither
    // the byte count nor the checksum that BulkDump adds.
    QTest::newRow("meta data is a bulk dump") << int(eCmd_MetaDataTransmit) << true << p123 << none;
    QTest::newRow("update data is a bulk dump") << int(eCmd_UpdateDataTransmit) << true << p123
                                                << none;
    QTest::newRow("compound meta data is a bulk dump")
        << int(eCmd_CompoundMetaDataTransmit) << true << p123 << none;
    // The id is a plain int, so values outside the known commands can arrive; 15 and -1 try both
    // sides.
    QTest::newRow("beyond the table") << 15 << true << p123 << none;
    QTest::newRow("negative") << -1 << false << none << none;
}

void TestRequests::parameterChangeRequest()
{
    QFETCH(int, commandId);
    QFETCH(bool, withPayload);
    QFETCH(ByteVector, payload);
    QFETCH(ByteVector, expected);

    RecordingTarget target;
    ParameterChange parameterChange(&target);
    // True is expected for every row, including those that send nothing, so callers cannot use the
    // result to learn whether a message went out.
    QVERIFY(parameterChange.request(commandId, withPayload ? &payload : nullptr));

    if (expected.empty()) {
        QVERIFY(target.sent.isEmpty());
    } else {
        // A failed QCOMPARE returns from the test, so first() is reached only when there is a
        // message to look at.
        QCOMPARE(target.sent.size(), 1);
        QCOMPARE(toHex(target.sent.first()), toHex(expected));
    }
    QVERIFY(target.replies.isEmpty());
}

void TestRequests::parameterChangeIgnoresSendResult()
{
    // Without a port the request still counts as issued; its reply timer reports the loss.
    RecordingTarget target;
    // The target refuses the send but still records the attempt, hence the one message expected
    // below.
    target.sendResult = false;
    ParameterChange parameterChange(&target);
    QVERIFY(parameterChange.request(eCmd_VersionNumber));
    QCOMPARE(target.sent.size(), 1);

    ParameterChange withoutTarget(nullptr);
    QVERIFY(withoutTarget.request(eCmd_ModelName));
}

void TestRequests::sendForm_data()
{
    QTest::addColumn<bool>("form10");
    QTest::addColumn<ByteVector>("body");
    QTest::addColumn<bool>("withTarget");
    QTest::addColumn<bool>("sendResult");
    QTest::addColumn<bool>("result");
    QTest::addColumn<ByteVector>("expected"); // empty: nothing is sent

    // The body begins with the command byte, 08 here: sendForm10 and sendForm30 add only the
    // envelope, whereas request() also puts the command byte in front of the payload.
    const ByteVector body = hexBytes("08 00 00 73");
    const ByteVector none;
    QTest::newRow("form 10") << true << body << true << true << true
                             << hexBytes("F0 43 10 3E 14 00 70 08 00 00 73 F7");
    QTest::newRow("form 30") << false << body << true << true << true
                             << hexBytes("F0 43 30 3E 14 00 70 08 00 00 73 F7");
    // The complete message reaches the target, and the false is the target's own answer passed on.
    QTest::newRow("send refused") << false << body << true << false << false
                                  << hexBytes("F0 43 30 3E 14 00 70 08 00 00 73 F7");
    // An empty body lacks even a command byte, so the call fails without reaching the target.
    QTest::newRow("form 10 empty body") << true << none << true << true << false << none;
    QTest::newRow("form 30 empty body") << false << none << true << true << false << none;
    QTest::newRow("no target") << false << body << false << true << false << none;
}

void TestRequests::sendForm()
{
    QFETCH(bool, form10);
    QFETCH(ByteVector, body);
    QFETCH(bool, withTarget);
    QFETCH(bool, sendResult);
    QFETCH(bool, result);
    QFETCH(ByteVector, expected);

    RecordingTarget target;
    target.sendResult = sendResult;
    ParameterChange parameterChange(withTarget ? &target : nullptr);
    QCOMPARE(form10 ? parameterChange.sendForm10(body) : parameterChange.sendForm30(body), result);

    if (expected.empty()) {
        QVERIFY(target.sent.isEmpty());
    } else {
        QCOMPARE(target.sent.size(), 1);
        QCOMPARE(toHex(target.sent.first()), toHex(expected));
    }
}

void TestRequests::bulkDumpRequest_data()
{
    QTest::addColumn<int>("commandId");
    QTest::addColumn<ByteVector>("payload");
    QTest::addColumn<bool>("result");
    QTest::addColumn<ByteVector>("expected"); // empty: nothing is sent

    const ByteVector p = hexBytes("01 7F");
    // The count 00 04 covers 00 70 and the two payload bytes. The checksum covers the same four:
    // 0x70 + 0x01 + 0x7F = 0xF0, whose low seven bits are 0x70, and 0x80 - 0x70 = 0x10.
    const ByteVector message = hexBytes("F0 43 00 3E 00 04 14 00 70 01 7F 10 F7");
    const ByteVector none;

    // The command id only decides whether the dump is accepted. It does not appear in the message,
    // so these three rows expect identical bytes.
    QTest::newRow("meta data 01 7F") << int(eCmd_MetaDataTransmit) << p << true << message;
    QTest::newRow("update data") << int(eCmd_UpdateDataTransmit) << p << true << message;
    QTest::newRow("compound meta data") << int(eCmd_CompoundMetaDataTransmit) << p << true
                                        << message;
    // Twelve payload bytes plus 00 70 give the count 0E. The payload adds up to 0x5A, with 0x70
    // that is 0xCA, the low seven bits are 0x4A, and 0x80 - 0x4A = 0x36.
    QTest::newRow("data block payload")
        << int(eCmd_UpdateDataTransmit) << hexBytes("05 00 00 01 14 00 00 00 00 00 00 40")
        << true << hexBytes("F0 43 00 3E 00 0E 14 00 70 05 00 00 01 14 00 00 00 00 00 00 40 36 F7");
    // An empty payload is valid here, unlike an empty body in sendForm10 or sendForm30; the count
    // is then 2, for 00 70 alone.
    QTest::newRow("empty payload") << int(eCmd_MetaDataTransmit) << ByteVector() << true
                                   << hexBytes("F0 43 00 3E 00 02 14 00 70 10 F7");
    // Commands that are not bulk dumps fail with false, where ParameterChange::request returns
    // true for a command it does not send.
    QTest::newRow("version is a parameter change") << int(eCmd_VersionNumber) << p << false << none;
    QTest::newRow("area setting") << int(eCmd_UpdateAreaSetting) << p << false << none;
    QTest::newRow("area status") << int(eCmd_UpdateAreaStatus) << p << false << none;
    QTest::newRow("none") << int(eCmd_None) << p << false << none;
    QTest::newRow("beyond the table") << 15 << p << false << none;
}

void TestRequests::bulkDumpRequest()
{
    QFETCH(int, commandId);
    QFETCH(ByteVector, payload);
    QFETCH(bool, result);
    QFETCH(ByteVector, expected);

    RecordingTarget target;
    BulkDump bulkDump(&target);
    QCOMPARE(bulkDump.request(commandId, payload), result);

    if (expected.empty()) {
        QVERIFY(target.sent.isEmpty());
    } else {
        QCOMPARE(target.sent.size(), 1);
        QCOMPARE(toHex(target.sent.first()), toHex(expected));
    }
}

void TestRequests::bulkDumpLength_data()
{
    QTest::addColumn<int>("payloadLength");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("countHigh");
    QTest::addColumn<int>("countLow");

    // The count is the payload length plus 2, split into two 7-bit halves: 202 = 1 * 128 + 74
    // gives 01 4A, and 443 = 3 * 128 + 59 gives 03 3B.
    QTest::newRow("200 bytes") << 200 << true << 0x01 << 0x4A;
    QTest::newRow("compound meta data, 441 bytes") << 441 << true << 0x03 << 0x3B;
    // Both halves are full at 127 * 128 + 127 = 16383, which leaves 16381 bytes for the payload.
    QTest::newRow("largest that fits the count") << BulkDump::maxPayloadLength << true << 0x7F
                                                 << 0x7F;
    QTest::newRow("one byte too long") << BulkDump::maxPayloadLength + 1 << false << 0 << 0;
    // 32766 + 2 = 32768 is a multiple of 16384, so its low 14 bits are 0. The length has to be
    // checked before it is reduced to 14 bits, or this payload would pass as a tiny one.
    QTest::newRow("count would wrap to 0") << 16382 + 16384 << false << 0 << 0;
}

void TestRequests::bulkDumpLength()
{
    QFETCH(int, payloadLength);
    QFETCH(bool, accepted);
    QFETCH(int, countHigh);
    QFETCH(int, countLow);

    ByteVector payload(static_cast<std::size_t>(payloadLength));
    // Writing by index needs a payload of at least one byte, so a row with length 0 does not
    // belong in this table.
    payload[0] = 0x05;
    // The mask keeps the bytes below 0x80, and the pattern repeats only after 128 bytes, so a
    // shifted or shortened copy shows up in the comparison.
    for (std::size_t i = 1; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>((i * 13) & 0x7F);

    RecordingTarget target;
    BulkDump bulkDump(&target);
    QCOMPARE(bulkDump.request(eCmd_UpdateDataTransmit, payload), accepted);
    if (!accepted) {
        QVERIFY(target.sent.isEmpty());
        return;
    }

    QCOMPARE(target.sent.size(), 1);
    const ByteVector &message = target.sent.first();
    // Nine bytes stand before the payload, and the checksum and F7 follow it.
    QCOMPARE(message.size(), payload.size() + 11);
    QCOMPARE(toHex(ByteVector(message.begin(), message.begin() + 9)),
             toHex(ByteVector { 0xF0, 0x43, 0x00, 0x3E, std::uint8_t(countHigh),
                                std::uint8_t(countLow), 0x14, 0x00, 0x70 }));
    QVERIFY(std::equal(payload.begin(), payload.end(), message.begin() + 9));

    // The checksum brings 00 70, the payload and itself to 0 modulo 0x80.
    unsigned sum = 0x70;
    for (std::uint8_t b : payload)
        sum += b;
    // The checksum is the last byte but one, just before F7.
    const std::uint8_t checksum = message[message.size() - 2];
    // The comparison after this masks to seven bits and would miss a set top bit, so the range is
    // checked on its own.
    QVERIFY(checksum < 0x80);
    QCOMPARE((sum + checksum) & 0x7F, 0u);
    QCOMPARE(int(message.back()), 0xF7);
}

void TestRequests::bulkDumpSendFailures()
{
    const ByteVector payload = hexBytes("01 7F");

    RecordingTarget target;
    // Unlike ParameterChange::request, a refused send makes this request fail, after a single
    // attempt.
    target.sendResult = false;
    BulkDump bulkDump(&target);
    QVERIFY(!bulkDump.request(eCmd_MetaDataTransmit, payload));
    QCOMPARE(target.sent.size(), 1);

    BulkDump withoutTarget(nullptr);
    QVERIFY(!withoutTarget.request(eCmd_MetaDataTransmit, payload));
}

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include has to
// follow because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestRequests)
#include "tst_requests.moc"
