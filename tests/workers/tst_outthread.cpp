/*
 * Drives the out thread against a fake port that records each write and lets a test choose its
 * result. Messages go in through send(), and the worker gathers them into blocks of at most 65536
 * bytes and passes these to the port. A block the port has taken is freed later by the send
 * observer, when its completion arrives; a block it refused is freed by the out thread. The tests
 * count live CoTaskMem blocks to follow this ownership. The port is declared first, because the
 * out thread must be gone before it.
 */
#include "tests/driverinterface/fakedriver.h"

#include "workers/outthread.h"
#include "workers/sendobserverthread.h"

#include <QtTest>

#include <memory>

namespace {

// A message whose bytes tell where they came from.
ByteVector patterned(int length, int seed)
{
    // Byte i is (7i + 31 * seed) modulo 128, so seed 1 starts 31, 38, 45 and seed 2 starts 62, 69,
    // 76. Messages put in the wrong order or cut at the wrong place then differ from the expected
    // bytes. Values stay below 0x80, and the pattern repeats every 128 bytes.
    ByteVector bytes(std::size_t(length), 0);
    for (int i = 0; i < length; ++i)
        bytes[std::size_t(i)] = std::uint8_t((i * 7 + seed * 31) & 0x7F);
    return bytes;
}

QByteArray toBytes(const ByteVector &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

QList<int> lengthsOf(const QList<QByteArray> &blocks)
{
    QList<int> lengths;
    for (const QByteArray &block : blocks)
        lengths.append(int(block.size()));
    return lengths;
}

// The primer goes out first; inside its Write, with the queue lock held by the pump, the fake
// queues the messages of the case, so all of them are queued before the next gathering round.
void queueInsidePrimerWrite(FakePort &port, OutThread *&out, const QList<ByteVector> &messages)
{
    // The pointer is captured by reference because the out thread doesn't exist yet when this is
    // set. The messages are captured by value, since a caller may pass a temporary list that is
    // gone by the time of the write. Only write 0, the primer, queues them, and send() must not
    // block when it is called from inside that write.
    port.onWrite = [&out, messages](int number) {
        if (number == 0) {
            for (const ByteVector &message : messages)
                out->send(message);
        }
    };
}

const ByteVector primer{0xF0, 0x01, 0xF7};

} // namespace

// The send path: gathering into blocks, write results, completions, and the order of teardown.
class TestOutThread : public QObject
{
    Q_OBJECT

private slots:
    void gathersQueuedMessagesIntoBlocks_data();
    void gathersQueuedMessagesIntoBlocks();
    void writeResult_data();
    void writeResult();
    void sendWhileWriteOutstandingStillGoesOut();
    void completionsFreeBlocks();
    void destructionWithdrawsSendObserverAfterLastWrite_data();
    void destructionWithdrawsSendObserverAfterLastWrite();
    void sendObserverNotify_data();
    void sendObserverNotify();
    void sendObserverInterface();
};

// Blocks are filled without regard to message borders. 70000 bytes give 65536 + 4464, whether they
// come as one message or as 30000 + 40000, and 150000 bytes give two full blocks and 18928.
void TestOutThread::gathersQueuedMessagesIntoBlocks_data()
{
    QTest::addColumn<QList<int>>("messageLengths");
    QTest::addColumn<QList<int>>("blockLengths");

    QTest::newRow("10+20+30 in one block") << QList<int>{10, 20, 30} << QList<int>{60};
    QTest::newRow("70000 split") << QList<int>{70000} << QList<int>{65536, 4464};
    QTest::newRow("65536 then 100") << QList<int>{65536, 100} << QList<int>{65536, 100};
    QTest::newRow("exactly one block") << QList<int>{65536} << QList<int>{65536};
    QTest::newRow("second message split") << QList<int>{30000, 40000} << QList<int>{65536, 4464};
    QTest::newRow("many over three blocks") << QList<int>{50000, 50000, 50000} << QList<int>{65536, 65536, 18928};
}

void TestOutThread::gathersQueuedMessagesIntoBlocks()
{
    QFETCH(QList<int>, messageLengths);
    QFETCH(QList<int>, blockLengths);

    QList<ByteVector> messages;
    QByteArray expected;
    for (int i = 0; i < messageLengths.size(); ++i) {
        // A seed of its own for each message makes a swap visible in the joined bytes.
        messages.append(patterned(messageLengths.at(i), i + 1));
        expected += toBytes(messages.last());
    }

    FakePort port;
    OutThread *out = nullptr;
    queueInsidePrimerWrite(port, out, messages);
    // The pointer has to be assigned before the primer is sent, since the handler uses it during
    // that write.
    out = new OutThread(&port);
    QVERIFY(out->send(primer));
    QTRY_COMPARE(port.writeCount(), 1 + blockLengths.size());
    // Deleting the out thread ends its worker, so the records read below can't change any more.
    delete out;

    QList<QByteArray> writes = port.writes();
    QCOMPARE(writes.takeFirst(), toBytes(primer));
    QCOMPARE(lengthsOf(writes), blockLengths);
    QCOMPARE(writes.join(), expected);
    for (ULONG mode : port.modes())
        QCOMPARE(mode, kWriteModeBulk);
    // The context given with a write must be the block itself, because a completion hands that
    // value back as the memory to free.
    QVERIFY(port.contextWasAlwaysTheBlock());
}

// The second column tells whether the port now owns the block. E_PENDING is a failure code by its
// sign and still means taken, so a plain SUCCEEDED test would free a block that the port is using.
void TestOutThread::writeResult_data()
{
    QTest::addColumn<HRESULT>("result");
    QTest::addColumn<bool>("taken");

    QTest::newRow("S_OK") << S_OK << true;
    QTest::newRow("positive") << HRESULT(1) << true;
    QTest::newRow("E_PENDING") << E_PENDING << true;
    QTest::newRow("E_FAIL") << E_FAIL << false;
    QTest::newRow("E_NOINTERFACE") << E_NOINTERFACE << false;
}

void TestOutThread::writeResult()
{
    QFETCH(HRESULT, result);
    QFETCH(bool, taken);

    // The second write carries a full block; a message of 10 bytes waits behind it.
    const std::size_t liveBefore = CoTaskMemLiveBlocks();
    FakePort port;
    // The first result is for the primer, the second for the full block under test.
    port.queueWriteResults({S_OK, result});
    OutThread *out = nullptr;
    queueInsidePrimerWrite(port, out, {patterned(65536, 1), patterned(10, 2)});
    out = new OutThread(&port);
    QVERIFY(out->send(primer));
    QTRY_VERIFY(port.writeCount() >= 2);

    // The next message goes out on its own: a failed write left nothing queued behind it.
    const ByteVector after = patterned(5, 3);
    QVERIFY(out->send(after));
    QTRY_COMPARE(port.writes().constLast(), toBytes(after));
    delete out;

    // After a refused write the 10-byte message is dropped together with the failed block, so only
    // the primer, the attempt and the later 5 bytes show up as writes.
    const QList<int> expected = taken ? QList<int>{3, 65536, 10, 5} : QList<int>{3, 65536, 5};
    QCOMPARE(lengthsOf(port.writes()), expected);
    // Every block is either held by the port or was freed by the out thread after its failure.
    QCOMPARE(CoTaskMemLiveBlocks() - liveBefore, std::size_t(port.takenBlockCount()));
    // Taken: all four writes. Refused: the primer and the last message.
    QCOMPARE(port.takenBlockCount(), taken ? 4 : 2);
}

void TestOutThread::sendWhileWriteOutstandingStillGoesOut()
{
    // Writes are taken and never completed, and the worker has no interval to fall back on:
    // each send must wake it by itself.
    FakePort port;
    // With -1 no timeout can send a message whose wake was missed.
    auto out = std::make_unique<OutThread>(&port, -1);
    QVERIFY(out->send(patterned(10, 1)));
    QTRY_COMPARE(port.writeCount(), 1);
    QVERIFY(out->send(patterned(20, 2)));
    QTRY_COMPARE(port.writeCount(), 2);
    QVERIFY(out->send(patterned(30, 3)));
    QTRY_COMPARE(port.writeCount(), 3);
    // The extra parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(lengthsOf(port.writes()), (QList<int>{10, 20, 30}));
}

void TestOutThread::completionsFreeBlocks()
{
    const std::size_t liveBefore = CoTaskMemLiveBlocks();
    FakePort port;
    auto out = std::make_unique<OutThread>(&port);
    QVERIFY(port.writeObserver());
    for (int i = 0; i < 5; ++i) {
        QVERIFY(out->send(patterned(100 + i, i)));
        QTRY_COMPARE(port.writeCount(), i + 1);
        // The one extra block is the write that the port still holds. Its completion must free it,
        // which brings the count back to where it began in each round.
        QCOMPARE(CoTaskMemLiveBlocks(), liveBefore + 1);
        QCOMPARE(port.completeWrites(), QList<HRESULT>{S_OK});
        QCOMPARE(CoTaskMemLiveBlocks(), liveBefore);
    }
}

// The rows vary what the port does with its reference to the observer, so the teardown can't
// depend on the port giving it back.
void TestOutThread::destructionWithdrawsSendObserverAfterLastWrite_data()
{
    QTest::addColumn<int>("references");
    QTest::newRow("port keeps no reference") << int(FakePort::ObserverReferences::None);
    QTest::newRow("port releases at withdrawal") << int(FakePort::ObserverReferences::UntilWithdraw);
    QTest::newRow("port keeps its reference") << int(FakePort::ObserverReferences::Kept);
}

void TestOutThread::destructionWithdrawsSendObserverAfterLastWrite()
{
    QFETCH(int, references);

    CallLog log;
    FakePort port(&log);
    port.observerReferences = FakePort::ObserverReferences(references);
    auto *out = new OutThread(&port);
    QCOMPARE(log.entries(), QStringList{"SetObserver 4"});
    IUsbBulkPortObserver *observer = port.writeObserver();
    QVERIFY(observer);

    // 20 messages of 3000 bytes are queued and the out thread is deleted straight away, so the
    // teardown may begin while some are still waiting.
    for (int i = 0; i < 20; ++i)
        QVERIFY(out->send(patterned(3000, i)));
    delete out;

    const QStringList entries = log.entries();
    // The withdrawal has to be the last thing the port sees. A write after it would have no
    // observer left to free its block.
    QCOMPARE(entries.last(), QString("SetObserver 0 completion"));
    QCOMPARE(entries.count("SetObserver 0 completion"), 1);
    QCOMPARE(port.withdrawProbe(), E_FAIL); // alive and answering at its withdrawal
    QCOMPARE(port.writeObserver(), nullptr);
    const int writes = port.writeCount();
    QTest::qWait(50);
    // The pause gives a worker that outlived the destructor time to give itself away with another
    // write.
    QCOMPARE(port.writeCount(), writes);

    if (port.observerReferences == FakePort::ObserverReferences::Kept) {
        // A late completion reaches an observer whose out thread is gone: it frees the block
        // and touches nothing else.
        const std::size_t liveBefore = CoTaskMemLiveBlocks();
        void *block = CoTaskMemAlloc(16);
        // Only the port's reference keeps the observer alive here, which is why it may still be
        // called after the delete.
        QCOMPARE(observer->Notify(0, kNotifyWriteCompleted, 1, reinterpret_cast<ULONG_PTR>(block)), S_OK);
        QCOMPARE(CoTaskMemLiveBlocks(), liveBefore);
        port.releaseKeptObservers();
    }
}

// A completed write frees its block whatever p1 says; p2 is the block, and with p2 zero there is
// nothing to free, yet the answer is still S_OK. Other kinds get E_FAIL, and the block stays with
// the caller.
void TestOutThread::sendObserverNotify_data()
{
    QTest::addColumn<ULONG>("kind");
    QTest::addColumn<bool>("p1");
    QTest::addColumn<bool>("p2");
    QTest::addColumn<HRESULT>("result");
    QTest::addColumn<bool>("frees");

    QTest::newRow("completed") << kNotifyWriteCompleted << true << true << S_OK << true;
    QTest::newRow("completed, none of it taken") << kNotifyWriteCompleted << false << true << S_OK << true;
    QTest::newRow("completed without p2") << kNotifyWriteCompleted << true << false << S_OK << false;
    QTest::newRow("data received") << kNotifyDataReceived << true << true << E_FAIL << false;
    QTest::newRow("kind 2") << ULONG(2) << true << true << E_FAIL << false;
}

void TestOutThread::sendObserverNotify()
{
    QFETCH(ULONG, kind);
    QFETCH(bool, p1);
    QFETCH(bool, p2);
    QFETCH(HRESULT, result);
    QFETCH(bool, frees);

    auto *observer = new SendObserverThread(nullptr);
    const std::size_t liveBefore = CoTaskMemLiveBlocks();
    void *block = CoTaskMemAlloc(32);
    const ULONG_PTR first = p1 ? 1 : 0;
    const ULONG_PTR second = p2 ? reinterpret_cast<ULONG_PTR>(block) : 0;
    QCOMPARE(observer->Notify(0, kind, first, second), result);
    QCOMPARE(CoTaskMemLiveBlocks(), liveBefore + (frees ? 0 : 1));
    // A block the observer left alone is freed here, so that it doesn't leak into the counts of
    // other tests.
    if (!frees)
        CoTaskMemFree(block);
    // The object starts with one reference and deletes itself when the last is released, so the
    // test never deletes it.
    QCOMPARE(observer->Release(), ULONG(0));
}

void TestOutThread::sendObserverInterface()
{
    auto *observer = new SendObserverThread(nullptr);
    for (const GUID &iid : {IID_IUnknown, IID_IUsbBulkPortObserver}) {
        // A value other than null shows that QueryInterface clears the result itself, even though
        // it refuses both of its own interfaces.
        void *object = reinterpret_cast<void *>(0x1);
        QCOMPARE(observer->QueryInterface(iid, &object), E_FAIL);
        QCOMPARE(object, nullptr);
    }
    // Counting from the initial one: 2, 3, 2, 1, and 0 at the end.
    QCOMPARE(observer->AddRef(), ULONG(2));
    QCOMPARE(observer->AddRef(), ULONG(3));
    QCOMPARE(observer->Release(), ULONG(2));
    QCOMPARE(observer->Release(), ULONG(1));
    // A worker started without an out thread runs its step without anyone to tell.
    observer->start();
    observer->wake();
    // The worker has been started by now, so this last release must also end its thread before the
    // object goes.
    QCOMPARE(observer->Release(), ULONG(0));
}

QTEST_GUILESS_MAIN(TestOutThread)
#include "tst_outthread.moc"
