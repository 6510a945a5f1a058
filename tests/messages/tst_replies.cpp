/*
 * Hands messages to routeReply and to the two parsers behind it, and checks what comes out at
 * three places: the return value, the replies a RecordingTarget collects and the trace lines a
 * DebugCapture collects. A message must start with F0 43 to reach a parser. One that fits the
 * parameter-change form goes to ParameterChange, and the rest goes to BulkDump. Tracing and
 * recognition are separate results, as many rows expect a message to be traced and still dropped.
 * Buffers are often allocated at exactly the message's length, so that reading too far can be
 * noticed.
 */
#include "messagetestsupport.h"

#include "messages/bulkdump.h"
#include "messages/commandid.h"
#include "messages/parameterchange.h"
#include "messages/replyrouting.h"

#include <QtTest>

#include <memory>

// Recognition of the device's messages: which reach a parser, which command they answer,
// which are traced.
class TestReplies : public QObject
{
    Q_OBJECT

private slots:
    void classification_data();
    void classification();
    void truncatedMessages_data();
    void truncatedMessages();
    void parsersOnTheirOwn();
    void traceReceived_data();
    void traceReceived();
};

namespace {

// toHex trims the blank after the last byte, but the trace keeps it, so it is added back here.
QString traceLine(const ByteVector &message)
{
    return QStringLiteral("  RX: ") + toHex(message) + QLatin1Char(' ');
}

} // namespace

void TestReplies::classification_data()
{
    QTest::addColumn<ByteVector>("message");
    QTest::addColumn<int>("commandId"); // 0: dropped
    QTest::addColumn<bool>("traced");

    // Parameter-change replies, one per reply type with a row, then the types without one.
    QTest::newRow("model name")
        << hexBytes("F0 43 30 3E 14 00 70 01 00 4B 54 34 38 00 F7") << int(eCmd_ModelName) << true;
    // Only the upper half of the form byte counts: 10, 1F, 30 and 3F are all taken as parameter
    // changes, while 40 further down is not.
    QTest::newRow("model name, form byte 1F")
        << hexBytes("F0 43 1F 3E 14 00 70 01 00 4B 54 34 38 00 F7") << int(eCmd_ModelName) << true;
    QTest::newRow("version, form byte 10")
        << hexBytes("F0 43 10 3E 14 00 70 02 00 F7") << int(eCmd_VersionNumber) << true;
    QTest::newRow("area setting")
        << hexBytes("F0 43 30 3E 14 00 70 03 00 00 00 50 F7") << int(eCmd_UpdateAreaSetting) << true;
    QTest::newRow("area status")
        << hexBytes("F0 43 3F 3E 14 00 70 04 00 00 00 50 00 00 00 20 00 00 74 F7")
        << int(eCmd_UpdateAreaStatus) << true;
    QTest::newRow("sector erase")
        << hexBytes("F0 43 30 3E 14 00 70 05 00 00 00 50 F7") << int(eCmd_SectorErase) << true;
    QTest::newRow("sector update")
        << hexBytes("F0 43 30 3E 14 00 70 06 00 00 00 50 F7") << int(eCmd_SectorUpdate) << true;
    QTest::newRow("sector erase and update")
        << hexBytes("F0 43 30 3E 14 00 70 07 00 00 00 50 F7") << int(eCmd_SectorEraseAndUpdate)
        << true;
    // Type 8 is the request, so the answer comes back under the next number; a row below shows
    // that 8 itself is dropped.
    QTest::newRow("checksum answer is type 9")
        << hexBytes("F0 43 10 3E 14 00 70 09 00 F7") << int(eCmd_ChecksumNotify) << true;
    QTest::newRow("update mode answer is type 10")
        << hexBytes("F0 43 30 3E 14 00 70 0A 00 00 F7") << int(eCmd_UpdateModeEntry) << true;
    QTest::newRow("bytes 5 and 6 not examined")
        << hexBytes("F0 43 30 3E 14 7F 7F 02 F7") << int(eCmd_VersionNumber) << true;
    // The type is at byte 7, so eight bytes are enough, and a closing F7 is not asked for.
    QTest::newRow("eight bytes without an end")
        << hexBytes("F0 43 30 3E 14 00 70 01") << int(eCmd_ModelName) << true;
    // A type without a command is still traced, because the parser writes the line before it looks
    // the type up.
    QTest::newRow("type 0") << hexBytes("F0 43 30 3E 14 00 70 00 00 F7") << 0 << true;
    QTest::newRow("type 8, the checksum request")
        << hexBytes("F0 43 10 3E 14 00 70 08 00 01 2E F7") << 0 << true;
    QTest::newRow("type 11") << hexBytes("F0 43 30 3E 14 00 70 0B 00 F7") << 0 << true;
    QTest::newRow("type 7F") << hexBytes("F0 43 30 3E 14 00 70 7F 00 F7") << 0 << true;

    // Parameter-change look-alikes that fall through to the bulk-dump parser.
    QTest::newRow("seven bytes") << hexBytes("F0 43 30 3E 14 00 F7") << 0 << false;
    // The bulk-dump parser traces from ten bytes on. This message and the next differ from each
    // other in length only, and the shorter one leaves no line.
    QTest::newRow("byte 4 not 14, ten bytes")
        << hexBytes("F0 43 10 3E 15 00 70 01 00 F7") << 0 << true;
    QTest::newRow("byte 4 not 14, nine bytes") << hexBytes("F0 43 10 3E 15 00 70 01 F7") << 0 << false;
    QTest::newRow("byte 3 not 3E") << hexBytes("F0 43 30 3F 14 00 70 01 00 F7") << 0 << true;
    QTest::newRow("form byte 40") << hexBytes("F0 43 40 3E 14 00 70 02 00 F7") << 0 << true;

    // Bulk-dump replies with the count bytes.
    QTest::newRow("meta data, count bytes ignored")
        << hexBytes("F0 43 00 3E 02 43 14 00 70 02 00 00 F7") << int(eCmd_MetaDataTransmit) << true;
    QTest::newRow("compound meta data")
        << hexBytes("F0 43 00 3E 00 04 14 00 70 04 00 00 F7") << int(eCmd_CompoundMetaDataTransmit)
        << true;
    QTest::newRow("update data, form byte 0F")
        << hexBytes("F0 43 0F 3E 00 07 14 00 70 06 00 00 00 01 00 F7")
        << int(eCmd_UpdateDataTransmit) << true;
    // With the count bytes present, the type is at byte 9. Only 2, 4 and 6 answer a command; the
    // other types are traced and dropped.
    QTest::newRow("bulk type 1, the meta data request")
        << hexBytes("F0 43 00 3E 00 04 14 00 70 01 7F 10 F7") << 0 << true;
    QTest::newRow("bulk type 3") << hexBytes("F0 43 00 3E 00 04 14 00 70 03 00 00 F7") << 0 << true;
    QTest::newRow("bulk type 5") << hexBytes("F0 43 00 3E 00 04 14 00 70 05 00 00 F7") << 0 << true;
    QTest::newRow("bulk type 0") << hexBytes("F0 43 00 3E 00 04 14 00 70 00 00 00 F7") << 0 << true;
    QTest::newRow("bulk byte 3 not 3E")
        << hexBytes("F0 43 00 3D 00 04 14 00 70 02 00 00 F7") << 0 << true;
    // Bytes 6 to 8 must be exactly 14 00 70. The parameter-change parser is less strict and does
    // not look at its 00 70.
    QTest::newRow("bulk byte 6 not 14")
        << hexBytes("F0 43 00 3E 00 04 15 00 70 02 00 00 F7") << 0 << true;
    QTest::newRow("bulk byte 7 not 00")
        << hexBytes("F0 43 00 3E 00 04 14 01 70 02 00 00 F7") << 0 << true;
    QTest::newRow("bulk byte 8 not 70")
        << hexBytes("F0 43 00 3E 00 04 14 00 71 02 00 00 F7") << 0 << true;

    // Bulk-dump replies without the count bytes.
    QTest::newRow("short update data")
        << hexBytes("F0 43 20 3E 14 00 70 06 00 F7") << int(eCmd_UpdateDataTransmit) << true;
    // Form bytes 20 to 2F leave out the two count bytes, so 14 00 70 starts at byte 4 and the type
    // moves from byte 9 to byte 7.
    QTest::newRow("short meta data")
        << hexBytes("F0 43 20 3E 14 00 70 02 00 F7") << int(eCmd_MetaDataTransmit) << true;
    QTest::newRow("short compound meta data, form byte 2F")
        << hexBytes("F0 43 2F 3E 14 00 70 04 00 F7") << int(eCmd_CompoundMetaDataTransmit) << true;
    // The form byte decides the layout, not the contents: byte 4 is 00 here where the short form
    // needs 14.
    QTest::newRow("short form laid out with count bytes")
        << hexBytes("F0 43 20 3E 00 04 14 00 70 06 F7") << 0 << true;
    QTest::newRow("short form type 3") << hexBytes("F0 43 20 3E 14 00 70 03 00 F7") << 0 << true;
    // The type at byte 7 is present, yet the bulk-dump parser wants ten bytes for this form as
    // well.
    QTest::newRow("short form, nine bytes") << hexBytes("F0 43 20 3E 14 00 70 06 F7") << 0 << false;

    // Envelopes that reach no parser.
    QTest::newRow("another manufacturer")
        << hexBytes("F0 42 30 3E 14 00 70 01 00 F7") << 0 << false;
    QTest::newRow("another manufacturer, bulk dump")
        << hexBytes("F0 42 00 3E 00 04 14 00 70 02 00 00 F7") << 0 << false;
    QTest::newRow("no F0 in front") << hexBytes("F1 43 30 3E 14 00 70 01 00 F7") << 0 << false;
    // There is no second byte to compare with 43, so the length has to be checked before the
    // envelope.
    QTest::newRow("F0 alone") << hexBytes("F0") << 0 << false;
    QTest::newRow("empty") << ByteVector() << 0 << false;
}

// Routes one message and compares the return value, the reply and the trace with the row. A
// recognised message must reach the target once, whole and with its envelope.
void TestReplies::classification()
{
    QFETCH(ByteVector, message);
    QFETCH(int, commandId);
    QFETCH(bool, traced);

    RecordingTarget target;
    ParameterChange parameterChange(&target);
    BulkDump bulkDump(&target);

    // An exact-size heap copy, so that a read past the message's end shows under ASan.
    const int length = static_cast<int>(message.size());
    // At least one byte is allocated, also for the empty message; that row passes a null pointer
    // instead of this buffer.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max<std::size_t>(message.size(), 1)]);
    std::copy(message.begin(), message.end(), bytes.get());

    bool recognised = false;
    QStringList lines;
    {
        // The lines are copied out before the capture ends, so the previous message handler is
        // back in place when the checks below run.
        DebugCapture capture;
        recognised = routeReply(&parameterChange, &bulkDump, length ? bytes.get() : nullptr, length);
        lines = capture.lines();
    }

    // 0 stands for a dropped message, so no command expected in the table may have the id 0.
    QCOMPARE(recognised, commandId != 0);
    if (commandId != 0) {
        QCOMPARE(target.replies.size(), 1);
        QCOMPARE(target.replies.first().commandId, commandId);
        QCOMPARE(toHex(target.replies.first().bytes), toHex(message));
    } else {
        QVERIFY(target.replies.isEmpty());
    }
    // At most one line for each message, also when it fails the parameter-change test and moves on
    // to the bulk-dump parser.
    QCOMPARE(lines, traced ? QStringList { traceLine(message) } : QStringList());
    // Receiving a reply must not cause anything to be sent.
    QVERIFY(target.sent.isEmpty());
}

void TestReplies::truncatedMessages_data()
{
    QTest::addColumn<ByteVector>("message");
    QTest::addColumn<int>("shortest"); // the shortest prefix that is still recognised

    // Eight bytes reach just as far as the type at byte 7.
    QTest::newRow("parameter change") << hexBytes("F0 43 30 3E 14 00 70 02 00 F7") << 8;
    QTest::newRow("bulk dump with count") << hexBytes("F0 43 00 3E 00 04 14 00 70 02 00 00 F7")
                                          << 10;
    // The type is at byte 7 here too, but the limit is ten as in the form with count bytes.
    QTest::newRow("bulk dump without count") << hexBytes("F0 43 20 3E 14 00 70 06 00 F7") << 10;
}

void TestReplies::truncatedMessages()
{
    QFETCH(ByteVector, message);
    QFETCH(int, shortest);

    // Every prefix is handed over in a buffer of exactly its length: recognition must decide
    // from the bytes it was given and pass that length on unchanged.
    for (int length = 0; length <= static_cast<int>(message.size()); ++length) {
        RecordingTarget target;
        ParameterChange parameterChange(&target);
        BulkDump bulkDump(&target);
        std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max(length, 1)]);
        std::copy(message.begin(), message.begin() + length, bytes.get());

        // Collects the trace lines of this prefix; they are not compared, as only recognition
        // matters here.
        DebugCapture capture;
        // For length 0 the pointer is not null, unlike in classification(), so the length alone
        // has to stop any reading.
        const bool recognised = routeReply(&parameterChange, &bulkDump, bytes.get(), length);
        // From the shortest length on, each longer prefix must be recognised too. The length is
        // printed when a check fails, since the row name does not tell which prefix it was.
        QVERIFY2(recognised == (length >= shortest), qPrintable(QString::number(length)));
        if (recognised) {
            QCOMPARE(target.replies.size(), 1);
            QCOMPARE(static_cast<int>(target.replies.first().bytes.size()), length);
        } else {
            QVERIFY(target.replies.isEmpty());
        }
    }
}

// Calls the parsers without the dispatcher in front, then the dispatcher with a parser, the bytes
// or a valid length missing. The three blocks each have their own capture, so the lines of one do
// not show up in the next.
void TestReplies::parsersOnTheirOwn()
{
    const ByteVector otherMaker = hexBytes("F0 42 30 3E 14 00 70 01 F7");
    const ByteVector modelName = hexBytes("F0 43 30 3E 14 00 70 01 F7");
    const ByteVector metaData = hexBytes("F0 43 00 3E 00 04 14 00 70 02 00 00 F7");
    RecordingTarget target;

    {
        // The parameter-change parser traces before it tests anything; only the dispatcher's
        // envelope check keeps foreign messages out of the trace.
        ParameterChange parameterChange(&target);
        DebugCapture capture;
        // Too short to be recognised, but its three bytes are traced.
        QVERIFY(!parameterChange.receive(otherMaker.data(), 3));
        // The parser does not look at the manufacturer byte 42 itself, so this message counts as a
        // model name when routeReply is not there to stop it.
        QVERIFY(parameterChange.receive(otherMaker.data(), int(otherMaker.size())));
        QVERIFY(!parameterChange.receive(nullptr, 9));
        QCOMPARE(capture.lines(),
                 (QStringList { QStringLiteral("  RX: F0 42 30 "), traceLine(otherMaker) }));
        // Only the second of the three calls may have produced a reply.
        QCOMPARE(target.replies.size(), 1);
        QCOMPARE(target.replies.first().commandId, int(eCmd_ModelName));
        // Emptied because the last block uses the same target and expects it to have received
        // nothing.
        target.replies.clear();
    }
    {
        // Without a target a recognised parameter change still counts; the bulk dump does not.
        ParameterChange parameterChange(nullptr);
        BulkDump bulkDump(nullptr);
        DebugCapture capture;
        QVERIFY(parameterChange.receive(modelName.data(), int(modelName.size())));
        // Returns false and writes no line either, as the comparison below allows only the model
        // name's line.
        QVERIFY(!bulkDump.receive(metaData.data(), int(metaData.size())));
        QCOMPARE(capture.lines(), QStringList { traceLine(modelName) });
    }
    {
        ParameterChange parameterChange(&target);
        BulkDump bulkDump(&target);
        DebugCapture capture;
        QVERIFY(!ParameterChange::isParameterChange(nullptr, 9));
        QVERIFY(!bulkDump.receive(nullptr, 13));
        // Without the parser that a message belongs to, the message is dropped: nothing falls back
        // to the other parser, and nothing is traced.
        QVERIFY(!routeReply(nullptr, &bulkDump, modelName.data(), int(modelName.size())));
        QVERIFY(!routeReply(&parameterChange, nullptr, metaData.data(), int(metaData.size())));
        QVERIFY(!routeReply(&parameterChange, &bulkDump, nullptr, 9));
        // The length is signed, so a negative one must be turned away before it is used as a size.
        QVERIFY(!routeReply(&parameterChange, &bulkDump, modelName.data(), -1));
        QVERIFY(capture.lines().isEmpty());
        QVERIFY(target.replies.isEmpty());
    }
}

void TestReplies::traceReceived_data()
{
    QTest::addColumn<ByteVector>("bytes");
    QTest::addColumn<int>("length");
    QTest::addColumn<QStringList>("expected");

    const ByteVector four = hexBytes("F0 43 30 3E");
    QTest::newRow("four bytes") << four << 4 << QStringList { QStringLiteral("  RX: F0 43 30 3E ") };
    QTest::newRow("upper case, two digits") << hexBytes("0A FF 00 7B") << 4
                                            << QStringList { QStringLiteral("  RX: 0A FF 00 7B ") };
    QTest::newRow("only the given length") << four << 2 << QStringList { QStringLiteral("  RX: F0 43 ") };
    // No bytes means no line at all, not a line with an empty list.
    QTest::newRow("length 0") << four << 0 << QStringList();
    QTest::newRow("negative length") << four << -4 << QStringList();
    // The empty vector is passed on as a null pointer, so the claimed length of 4 must not be
    // used.
    QTest::newRow("no bytes") << ByteVector() << 4 << QStringList();

    ByteVector large(16392);
    QString line = QStringLiteral("  RX: ");
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Since 7 and 256 share no factor, i * 7 cut to a byte goes through all 256 values, and
        // each two-digit text occurs in the line.
        large[i] = static_cast<std::uint8_t>(i * 7);
        line += QString::asprintf("%02X ", large[i]);
    }
    // The line has 6 + 3 * 16392 = 49182 characters and must arrive as one message, neither cut
    // nor split.
    QTest::newRow("largest bulk dump is one line") << large << int(large.size())
                                                   << QStringList { line };
}

// Tests the free function of the same name. Its call needs the leading :: because inside this
// class the plain name would find this slot, which takes no arguments.
void TestReplies::traceReceived()
{
    QFETCH(ByteVector, bytes);
    QFETCH(int, length);
    QFETCH(QStringList, expected);

    DebugCapture capture;
    ::traceReceived(bytes.empty() ? nullptr : bytes.data(), length);
    QCOMPARE(capture.lines(), expected);
}

QTEST_GUILESS_MAIN(TestReplies)
#include "tst_replies.moc"
