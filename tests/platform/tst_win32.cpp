/*
 * Pins down how the Win32-style calls behave: events, threads, critical sections and interlocked
 * counters. State is mostly read with zero-timeout waits, which return at once but still consume
 * the signal of an auto-reset event, so the order of the waits matters. Where threads take part,
 * the tests use events to hold them or let them go, and join or wait before reading what they
 * left. Handles are closed one by one, since a named event lives until its last handle is closed.
 */
#include "platform/win32.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

// The kernel-object stand-ins: event signalling and reset rules, names, thread handles,
// critical sections and interlocked counters.
class TestWin32 : public QObject
{
    Q_OBJECT

private slots:
    void eventResetRules_data();
    void eventResetRules();
    void eventInitialState();
    void waitTimesOutAfterItsTime();
    void infiniteWaitEndsOnSetFromAnotherThread();
    void autoResetSetReleasesOneWaiter();
    void namedEventIsSharedByCreateAndOpen();
    void nameIsGoneWhenLastHandleCloses();
    void distinctNamesAreDistinctEvents();
    void badHandles();
    void threadRunsRoutineAndSignalsItsEnd();
    void threadRefusesFlagsAndMissingRoutine();
    void closingRunningThreadLetsItFinish();
    void criticalSectionExcludesAndNests();
    void interlockedCountsAcrossThreads();
};

void TestWin32::eventResetRules_data()
{
    QTest::addColumn<bool>("manualReset");
    QTest::addColumn<int>("setCount");
    QTest::addColumn<DWORD>("firstWait");
    QTest::addColumn<DWORD>("secondWait");

    QTest::newRow("auto, one set ends one wait") << false << 1 << WAIT_OBJECT_0 << WAIT_TIMEOUT;
    // An event is a flag and not a counter: three sets before a wait leave one signal, which the
    // first wait takes.
    QTest::newRow("auto, three sets count as one") << false << 3 << WAIT_OBJECT_0 << WAIT_TIMEOUT;
    QTest::newRow("auto, no set") << false << 0 << WAIT_TIMEOUT << WAIT_TIMEOUT;
    QTest::newRow("manual stays set") << true << 1 << WAIT_OBJECT_0 << WAIT_OBJECT_0;
}

void TestWin32::eventResetRules()
{
    QFETCH(bool, manualReset);
    QFETCH(int, setCount);
    QFETCH(DWORD, firstWait);
    QFETCH(DWORD, secondWait);

    HANDLE event = CreateEventA(nullptr, manualReset, 0, nullptr);
    QVERIFY(event);
    for (int i = 0; i < setCount; ++i)
        QCOMPARE(SetEvent(event), 1);
    QCOMPARE(WaitForSingleObject(event, 0), firstWait);
    QCOMPARE(WaitForSingleObject(event, 0), secondWait);
    // Clears the signal that the manual row still has. In the auto rows the event is already
    // unset, and resetting it succeeds all the same.
    QCOMPARE(ResetEvent(event), 1);
    QCOMPARE(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    QCOMPARE(CloseHandle(event), 1);
}

void TestWin32::eventInitialState()
{
    // The third argument sets the event from the start; being auto-reset, it satisfies one wait
    // and no second.
    HANDLE event = CreateEventA(nullptr, 0, 1, nullptr);
    QCOMPARE(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    QCOMPARE(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

void TestWin32::waitTimesOutAfterItsTime()
{
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    // The clock counts whole milliseconds, so one less than the 60 asked for is accepted.
    QVERIFY2(clock.elapsed() >= 59, qPrintable(QString::number(clock.elapsed())));
    CloseHandle(event);
}

void TestWin32::infiniteWaitEndsOnSetFromAnotherThread()
{
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    // Starts as a failure, so the comparison passes only if the thread stored a real result.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    // This may run before the thread has begun to wait. The event stays set until a wait takes it,
    // so either order ends the wait.
    SetEvent(event);
    waiter.join();
    QCOMPARE(result.load(), WAIT_OBJECT_0);
    CloseHandle(event);
}

void TestWin32::autoResetSetReleasesOneWaiter()
{
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0)
                ++woken;
        });
    }
    SetEvent(event);
    QTRY_COMPARE(woken.load(), 1);
    // Gives a wrongly released second waiter time to show up before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(woken.load(), 1);
    // Sent only after the first wake was counted. Two sets in a row could merge into one signal,
    // leaving a thread blocked and the join below hanging.
    SetEvent(event);
    QTRY_COMPARE(woken.load(), 2);
    for (std::thread &t : waiters)
        t.join();
    CloseHandle(event);
}

void TestWin32::namedEventIsSharedByCreateAndOpen()
{
    HANDLE created = CreateEventA(nullptr, 0, 0, "tst_win32-shared");
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, 0, "tst_win32-shared");
    // Creating an existing name opens it; its manual-reset flag is ignored.
    HANDLE again = CreateEventA(nullptr, 1, 0, "tst_win32-shared");
    QVERIFY(created && opened && again);
    // Three different handles to one event, so each needs its own CloseHandle.
    QVERIFY(created != opened && opened != again);

    SetEvent(opened);
    QCOMPARE(WaitForSingleObject(created, 0), WAIT_OBJECT_0);
    // Had the manual-reset flag passed for this handle taken effect, the signal would have
    // outlived the wait on created.
    QCOMPARE(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    SetEvent(again);
    QCOMPARE(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);

    CloseHandle(created);
    CloseHandle(opened);
    CloseHandle(again);
}

void TestWin32::nameIsGoneWhenLastHandleCloses()
{
    QVERIFY(!OpenEventA(EVENT_ALL_ACCESS, 0, "tst_win32-gone"));
    HANDLE first = CreateEventA(nullptr, 0, 0, "tst_win32-gone");
    HANDLE second = OpenEventA(EVENT_ALL_ACCESS, 0, "tst_win32-gone");
    QVERIFY(second);
    CloseHandle(first);
    // The creating handle is closed by now; the one from OpenEventA alone keeps the name alive.
    HANDLE third = OpenEventA(EVENT_ALL_ACCESS, 0, "tst_win32-gone");
    QVERIFY(third);
    CloseHandle(second);
    CloseHandle(third);
    QVERIFY(!OpenEventA(EVENT_ALL_ACCESS, 0, "tst_win32-gone"));

    // A new event under the old name starts afresh.
    HANDLE renewed = CreateEventA(nullptr, 0, 0, "tst_win32-gone");
    QCOMPARE(WaitForSingleObject(renewed, 0), WAIT_TIMEOUT);
    CloseHandle(renewed);
}

void TestWin32::distinctNamesAreDistinctEvents()
{
    HANDLE a = CreateEventA(nullptr, 0, 0, "tst_win32-a");
    HANDLE b = CreateEventA(nullptr, 0, 0, "tst_win32-b");
    HANDLE unnamed1 = CreateEventA(nullptr, 0, 0, "");
    HANDLE unnamed2 = CreateEventA(nullptr, 0, 0, "");
    SetEvent(a);
    SetEvent(unnamed1);
    QCOMPARE(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    QCOMPARE(WaitForSingleObject(unnamed2, 0), WAIT_TIMEOUT);
    QCOMPARE(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    QCOMPARE(WaitForSingleObject(unnamed1, 0), WAIT_OBJECT_0);
    QVERIFY(!OpenEventA(EVENT_ALL_ACCESS, 0, ""));
    for (HANDLE h : {a, b, unnamed1, unnamed2})
        CloseHandle(h);
}

void TestWin32::badHandles()
{
    // A failed wait answers WAIT_FAILED, while the other calls answer 0.
    QCOMPARE(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    QCOMPARE(SetEvent(nullptr), 0);
    QCOMPARE(ResetEvent(nullptr), 0);
    QCOMPARE(CloseHandle(nullptr), 0);

    // A thread handle is no event.
    HANDLE thread = CreateThread(nullptr, 0, [](void *) -> DWORD { return 0; }, nullptr, 0, nullptr);
    QVERIFY(thread);
    QCOMPARE(SetEvent(thread), 0);
    QCOMPARE(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

namespace {

// Holds a thread at a known point until the test lets it go. Both events are manual-reset, so a
// signal stays for a wait that begins later. The thread works through a plain pointer to the Gate,
// which must therefore outlive that use.
struct Gate
{
    HANDLE release = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE done = CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<int> value{0};
    ~Gate()
    {
        CloseHandle(release);
        CloseHandle(done);
    }
};

DWORD gatedRoutine(void *parameter)
{
    auto *gate = static_cast<Gate *>(parameter);
    WaitForSingleObject(gate->release, INFINITE);
    // Stored before done is set, so whoever has waited on done reads 42.
    gate->value = 42;
    SetEvent(gate->done);
    return 0;
}

} // namespace

void TestWin32::threadRunsRoutineAndSignalsItsEnd()
{
    Gate gate;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, gatedRoutine, &gate, 0, &id);
    QVERIFY(thread);
    QVERIFY(id != 0);
    // The routine is still held at release, and the handle of a running thread is not signalled.
    QCOMPARE(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    SetEvent(gate.release);
    QCOMPARE(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    QCOMPARE(gate.value.load(), 42);
    // An ended thread stays signalled.
    QCOMPARE(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    QCOMPARE(CloseHandle(thread), 1);

    DWORD otherId = 0;
    HANDLE other = CreateThread(nullptr, 0, [](void *) -> DWORD { return 0; }, nullptr, 0, &otherId);
    // The first thread has ended and its handle is closed, yet its id must not come back for the
    // second.
    QVERIFY(otherId != 0 && otherId != id);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
}

void TestWin32::threadRefusesFlagsAndMissingRoutine()
{
    DWORD id = 0;
    QVERIFY(!CreateThread(nullptr, 0, nullptr, nullptr, 0, &id));
    // CREATE_SUSPENDED is not offered.
    QVERIFY(!CreateThread(nullptr, 0, [](void *) -> DWORD { return 0; }, nullptr, 0x4, &id));
    // Neither refused call wrote an id.
    QCOMPARE(id, DWORD(0));
}

void TestWin32::closingRunningThreadLetsItFinish()
{
    Gate gate;
    HANDLE thread = CreateThread(nullptr, 0, gatedRoutine, &gate, 0, nullptr);
    // The routine cannot have passed the gate yet, so this closes the handle of a thread that is
    // still running.
    QCOMPARE(CloseHandle(thread), 1);
    SetEvent(gate.release);
    // With the thread handle gone, done is what tells that the routine got to its end. The limit
    // turns a lost thread into a failure instead of a hang.
    QCOMPARE(WaitForSingleObject(gate.done, 5000), WAIT_OBJECT_0);
    QCOMPARE(gate.value.load(), 42);
}

void TestWin32::criticalSectionExcludesAndNests()
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    int counter = 0; // guarded by section only
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            EnterCriticalSection(&section);
            // Entering again on the same thread must not block. Each enter needs its own leave,
            // and the other thread gets in only after the second one.
            EnterCriticalSection(&section);
            ++counter;
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    // 2 threads * 20000 passes; an increment lost to overlapping access would leave less.
    QCOMPARE(counter, 40000);

    {
        CriticalSectionLocker outer(&section);
        CriticalSectionLocker inner(&section);
        ++counter;
    }
    // Left twice: another thread can take it now.
    std::thread c([&] {
        CriticalSectionLocker lock(&section);
        ++counter;
    });
    // If the nested lockers had left the section held, this join would hang and not fail a
    // comparison.
    c.join();
    // 40000 from the two threads, one from the nested block and one from c.
    QCOMPARE(counter, 40002);
    DeleteCriticalSection(&section);
}

void TestWin32::interlockedCountsAcrossThreads()
{
    LONG volatile count = 0;
    // Each call returns the value after its change, below zero too. The four calls end at 0, where
    // the threads start.
    QCOMPARE(InterlockedIncrement(&count), LONG(1));
    QCOMPARE(InterlockedDecrement(&count), LONG(0));
    QCOMPARE(InterlockedDecrement(&count), LONG(-1));
    QCOMPARE(InterlockedIncrement(&count), LONG(0));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each pass adds 2 and takes 1, so 4 threads * 10000 passes leave 40000, and the increment
        // after the joins returns 40001.
        threads.emplace_back([&count] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&count);
                InterlockedIncrement(&count);
                InterlockedDecrement(&count);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(InterlockedIncrement(&count), LONG(40001));
}

QTEST_GUILESS_MAIN(TestWin32)
#include "tst_win32.moc"
