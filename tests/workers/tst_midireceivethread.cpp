/*
 * Feeds raw byte blocks to the receive thread and compares what reaches a recording target. The
 * caller's thread cuts the blocks into messages at F7 and queues them; the worker takes them off
 * in order and routes them through the dispatcher. Most tests therefore end with a sentinel
 * message and wait for it, which shows that everything delivered earlier has been dealt with.
 * Others hold the worker inside its first reply, so that the queue can be examined while nothing
 * drains it.
 */
#include "tests/driverinterface/fakedriver.h"

#include "messages/commandid.h"
#include "workers/midireceivedispatcher.h"
#include "workers/midireceivethread.h"

#include <QtTest>

#include <thread>

namespace {

// parameterReply() puts nine bytes around its payload, so messageA is 13 bytes long, messageB 16
// and the sentinel 11. The cut positions in the tests below rest on these lengths.
const QByteArray messageA = parameterReply(1, QByteArray::fromHex("0A0B0C0D"));
const QByteArray messageB = parameterReply(3, QByteArray::fromHex("11223344556677"));
// Ends every sequence: once it has been routed, everything before it has been.
const QByteArray sentinel = parameterReply(2, QByteArray::fromHex("7F7E"));

// Runs onBytes() on the calling thread. Many callers pass a temporary, so whatever the receive
// thread keeps must be copied before onBytes() returns.
void deliver(MidiReceiveThread &thread, const QByteArray &block)
{
    thread.onBytes(reinterpret_cast<const std::uint8_t *>(block.constData()), int(block.size()));
}

// Replies routed before the sentinel, once it has arrived.
QList<QByteArray> routedBefore(RecordingTarget &target)
{
    // On a timeout the result is a list with one text entry, which equals no expected list or
    // size, so the caller's comparison fails instead of hanging.
    if (!QTest::qWaitFor([&] { return target.messages().contains(sentinel); }))
        return {QByteArray("sentinel never arrived")};
    QList<QByteArray> messages = target.messages();
    messages.removeAll(sentinel);
    return messages;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The hex trace of very long messages would fill the test log.
void quietHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

// Cutting the driver's blocks into messages, queueing and routing on the worker, the limits on
// fragment and queue, and stopping.
class TestMidiReceiveThread : public QObject
{
    Q_OBJECT

private slots:
    void cutsBlocksIntoMessages_data();
    void cutsBlocksIntoMessages();
    void routeClassifies_data();
    void routeClassifies();
    void overlongMessageIsDropped_data();
    void overlongMessageIsDropped();
    void runWithoutEndYieldsNothingThenResyncs();
    void queueIsBounded_data();
    void queueIsBounded();
    void nothingIsQueuedAfterStop();
    void stopLeavesQueuedMessagesUnrouted();
    void blocksFromAnotherThread();
};

// Each row gives the blocks as the driver would hand them over and the messages that must come
// out, without the sentinel.
void TestMidiReceiveThread::cutsBlocksIntoMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::addColumn<QList<QByteArray>>("routed");

    QTest::newRow("two messages in one block") << QList<QByteArray>{messageA + messageB}
                                               << QList<QByteArray>{messageA, messageB};
    QTest::newRow("one message over three blocks")
        << QList<QByteArray>{messageA.left(3), messageA.mid(3, 6), messageA.mid(9)} << QList<QByteArray>{messageA};
    // The first block ends with four bytes of messageB. They have to be kept and joined with the
    // other twelve.
    QTest::newRow("trailing fragment kept from its F0")
        << QList<QByteArray>{messageA + messageB.left(4), messageB.mid(4)} << QList<QByteArray>{messageA, messageB};
    QTest::newRow("zero-length blocks inside a message")
        << QList<QByteArray>{messageA.left(5), QByteArray(), messageA.mid(5), QByteArray()}
        << QList<QByteArray>{messageA};
    // The stray bytes stand once before the first F0 and once between an F7 and the next F0.
    // Neither pair may become part of a message.
    QTest::newRow("bytes before an F0 are dropped")
        << QList<QByteArray>{hex("0102") + messageA + hex("0304") + messageB} << QList<QByteArray>{messageA, messageB};
    // These two bytes have no F0, so they must not be kept as a fragment; otherwise messageB would
    // arrive with 03 04 in front.
    QTest::newRow("bytes after F7 at the end of a block are dropped")
        << QList<QByteArray>{messageA + hex("0304"), messageB} << QList<QByteArray>{messageA, messageB};
    // The stray segment 05 06 F7 is queued and refused by the classification.
    QTest::newRow("bytes after F7 end at the next F7")
        << QList<QByteArray>{messageA + hex("0506F7") + messageB} << QList<QByteArray>{messageA, messageB};
    // A message whose F7 was lost is joined with the next one; the joined bytes are no reply.
    QTest::newRow("fragment joined through a new F0")
        << QList<QByteArray>{messageA.left(6), messageB, messageA} << QList<QByteArray>{messageA};
    // The second block opens with the last five bytes of messageA. Its first F7 closes the
    // fragment, and cutting goes on behind it in the same block.
    QTest::newRow("fragment joined with bytes before the first F7")
        << QList<QByteArray>{messageA.left(8), messageA.mid(8) + messageB} << QList<QByteArray>{messageA, messageB};
}

void TestMidiReceiveThread::cutsBlocksIntoMessages()
{
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(QList<QByteArray>, routed);

    RecordingTarget target;
    // Declared after the target, so it is destroyed first and its worker can't reach a target that
    // is gone. Construction alone starts the worker; the tests never call start().
    MidiReceiveThread thread(&target);
    for (const QByteArray &block : blocks)
        deliver(thread, block);
    deliver(thread, sentinel);
    QCOMPARE(routedBefore(target), routed);
}

void TestMidiReceiveThread::routeClassifies_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("commandId");

    // The accepted rows differ in their third byte: 3F, 00 and 20. The 00 form also has two more
    // bytes, 02 43, between 3E and 14, which moves everything behind them by two places.
    QTest::newRow("parameter change") << hex("F0433F3E14007001F7") << true << int(eCmd_ModelName);
    QTest::newRow("bulk dump with count") << hex("F043003E0243140070020000F7") << true << int(eCmd_MetaDataTransmit);
    QTest::newRow("bulk dump without count") << hex("F043203E140070060000F7") << true << int(eCmd_UpdateDataTransmit);
    // This row and the next change one byte of the first row, the second byte and the first one.
    // The -1 is only a filler, since a refused message must record no command.
    QTest::newRow("other maker") << hex("F0423F3E14007001F7") << false << -1;
    QTest::newRow("no F0") << hex("00433F3E14007001F7") << false << -1;
    QTest::newRow("one byte") << hex("F0") << false << -1;
    QTest::newRow("empty") << QByteArray() << false << -1;
}

void TestMidiReceiveThread::routeClassifies()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, accepted);
    QFETCH(int, commandId);

    RecordingTarget target;
    MidiReceiveDispatcher dispatcher(&target);
    // Called directly, without a worker, so the target can be read at once.
    QCOMPARE(dispatcher.route(reinterpret_cast<const std::uint8_t *>(message.constData()), int(message.size())),
             accepted);
    QCOMPARE(target.commandIds(), accepted ? QList<int>{commandId} : QList<int>{});
    if (accepted)
        QCOMPARE(target.messages().constFirst(), message);
}

void TestMidiReceiveThread::overlongMessageIsDropped_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("routed");
    // The limit counts the whole message, F0 and F7 included: exactly kMaxMessageLength bytes pass
    // and one more is refused.
    QTest::newRow("at the limit") << MidiReceiveThread::kMaxMessageLength << true;
    QTest::newRow("one byte over") << MidiReceiveThread::kMaxMessageLength + 1 << false;
}

void TestMidiReceiveThread::overlongMessageIsDropped()
{
    QFETCH(int, length);
    QFETCH(bool, routed);

    // Nine bytes of framing are taken off the payload, so that the whole message has the wanted
    // length; the next line confirms it.
    const QByteArray longMessage = parameterReply(1, QByteArray(length - 9, 0x11));
    QCOMPARE(longMessage.size(), length);

    QtMessageHandler previous = qInstallMessageHandler(quietHandler);
    RecordingTarget target;
    MidiReceiveThread thread(&target);
    // In one block, and again over blocks, so that both the cut and the fragment meet the limit.
    deliver(thread, longMessage);
    for (int offset = 0; offset < length; offset += 4096)
        deliver(thread, longMessage.mid(offset, 4096));
    deliver(thread, sentinel);
    const QList<QByteArray> messages = routedBefore(target);
    // Restored before the comparisons, because a failing QCOMPARE returns from the function and
    // would leave the quiet handler installed for later tests.
    qInstallMessageHandler(previous);

    // The message was delivered twice, whole and in pieces, so both copies arrive or neither does.
    QCOMPARE(messages.size(), routed ? 2 : 0);
    for (const QByteArray &message : messages)
        QVERIFY(message == longMessage);
}

void TestMidiReceiveThread::runWithoutEndYieldsNothingThenResyncs()
{
    QtMessageHandler previous = qInstallMessageHandler(quietHandler);
    RecordingTarget target;
    MidiReceiveThread thread(&target);
    // A reply head and then far more bytes than any message holds, never an F7.
    deliver(thread, messageA.left(8));
    // 64 blocks of 65536 bytes make 4 MiB without an F7.
    const QByteArray filler(65536, 0x22);
    for (int i = 0; i < 64; ++i)
        deliver(thread, filler);
    // Its end comes: the dropped run yields no reply, and the next message is whole again.
    deliver(thread, hex("22F7") + messageB);
    deliver(thread, sentinel);
    const QList<QByteArray> messages = routedBefore(target);
    qInstallMessageHandler(previous);
    QCOMPARE(messages, QList<QByteArray>{messageB});
}

void TestMidiReceiveThread::queueIsBounded_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("queued");

    // Fifty more messages than the queue takes, each only 12 bytes, so that the count is the limit
    // that is reached.
    QTest::newRow("by count") << MidiReceiveThread::kMaxQueuedMessages + 50 << 12
                              << MidiReceiveThread::kMaxQueuedMessages;
    // Integer division gives the number of whole messages that fit in the byte limit. The row
    // offers 20 messages of 60000 bytes, 1200000 in all, so it tests that limit only while the
    // quotient stays below 20.
    QTest::newRow("by bytes") << 20 << 60000 << MidiReceiveThread::kMaxQueuedBytes / 60000;
}

void TestMidiReceiveThread::queueIsBounded()
{
    QFETCH(int, messages);
    QFETCH(int, length);
    QFETCH(int, queued);

    QtMessageHandler previous = qInstallMessageHandler(quietHandler);
    RecordingTarget target;
    MidiReceiveThread thread(&target);
    target.holdFirstReply();
    deliver(thread, messageA);
    // By now messageA has left the queue and sits in the target, so it takes no room there. That
    // is why the totals below are 1 + queued.
    QVERIFY(target.waitUntilHeld());

    // The worker is held inside the first reply, so nothing is drained meanwhile.
    const QByteArray message = parameterReply(1, QByteArray(length - 9, 0x33));
    for (int i = 0; i < messages; ++i)
        deliver(thread, message);
    QCOMPARE(thread.queuedMessageCount(), queued);

    target.release();
    QTRY_COMPARE(target.count(), 1 + queued);
    QCOMPARE(thread.queuedMessageCount(), 0);
    // Room again once drained.
    deliver(thread, sentinel);
    const QList<QByteArray> routed = routedBefore(target);
    qInstallMessageHandler(previous);
    // The refused messages stay lost: draining the queue brings none of them back.
    QCOMPARE(routed.size(), 1 + queued);
}

void TestMidiReceiveThread::nothingIsQueuedAfterStop()
{
    RecordingTarget target;
    MidiReceiveThread thread(&target);
    // An open fragment is left behind on purpose, so the block after stop() would complete one
    // message and add a second if it were still accepted.
    deliver(thread, messageA.left(4));
    thread.stop();
    deliver(thread, messageA.mid(4) + messageB);
    QCOMPARE(thread.queuedMessageCount(), 0);
    QCOMPARE(target.count(), 0);
}

void TestMidiReceiveThread::stopLeavesQueuedMessagesUnrouted()
{
    RecordingTarget target;
    auto *thread = new MidiReceiveThread(&target);
    target.holdFirstReply();
    deliver(*thread, messageA);
    QVERIFY(target.waitUntilHeld());
    deliver(*thread, messageB + messageB + messageB);

    // stop() waits for the worker, which is held inside the target. Called on this thread it would
    // never return, because release() comes after it.
    std::thread stopper([thread] { thread->stop(); });
    // The flag has to be set before the release; otherwise the worker could go on to the queued
    // messages.
    QTRY_VERIFY(thread->isStopping());
    target.release();
    stopper.join();

    QCOMPARE(target.messages(), QList<QByteArray>{messageA});
    QCOMPARE(thread->queuedMessageCount(), 3);
    delete thread; // destroys the three unrouted
    QCOMPARE(target.count(), 1);
}

void TestMidiReceiveThread::blocksFromAnotherThread()
{
    RecordingTarget target;
    MidiReceiveThread thread(&target);
    // The stream is 58 bytes long. Steps of 5 cut it into eleven full blocks and one of 3, so most
    // messages are spread over several blocks.
    const QByteArray stream = messageA + messageB + messageA + messageB;
    std::thread driver([&] {
        for (int round = 0; round < 50; ++round) {
            for (int offset = 0; offset < stream.size(); offset += 5)
                deliver(thread, stream.mid(offset, 5));
        }
        deliver(thread, sentinel);
    });
    const QList<QByteArray> routed = routedBefore(target);
    // Joined before any check, because a failing check returns, and destroying a std::thread that
    // is still joinable ends the program.
    driver.join();
    // 50 rounds of four messages. The loop below also checks that A and B still alternate, so that
    // no message was lost, doubled or moved.
    QCOMPARE(routed.size(), 200);
    for (int i = 0; i < routed.size(); ++i)
        QCOMPARE(routed.at(i), i % 2 == 0 ? messageA : messageB);
}

QTEST_GUILESS_MAIN(TestMidiReceiveThread)
#include "tst_midireceivethread.moc"
