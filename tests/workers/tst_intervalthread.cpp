/*
 * Checks the worker base through a small subclass that counts its steps and can park one of them
 * on an event. A test builds a worker, wakes or stops it from the test thread, and reads the count
 * that the worker thread raises. Expected steps are polled for with the QTRY macros, since they
 * happen on another thread. The subclass starts the thread in its constructor unless told
 * otherwise and stops it in its destructor, so the events and counters outlive every step.
 */
#include "workers/intervalthread.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A worker that counts its steps and can be held inside one.
class CountingWorker : public IntervalThread
{
public:
    CountingWorker(int interval, const char *name, bool startNow = true)
        : IntervalThread(interval, name)
    {
        // Started in the body, not earlier: by now the events and the id set exist and process()
        // resolves to this class.
        if (startNow)
            start();
    }
    ~CountingWorker() override
    {
        // Has to come first, because a running step uses both handles and the members below. Tests
        // that stopped the worker themselves reach this as a second stop(), which must do no harm.
        stop();
        CloseHandle(m_release);
        CloseHandle(m_entered);
    }

    int steps() const { return m_steps; }
    std::size_t threadCount()
    {
        std::lock_guard<std::mutex> lock(m_idsMutex);
        return m_threadIds.size();
    }

    // The next step waits inside process() until release().
    void holdNextStep() { m_holdNext = true; }
    bool waitUntilHeld() { return WaitForSingleObject(m_entered, 5000) == WAIT_OBJECT_0; }
    void release() { SetEvent(m_release); }

protected:
    void process() override
    {
        {
            std::lock_guard<std::mutex> lock(m_idsMutex);
            m_threadIds.insert(std::this_thread::get_id());
        }
        // Counted before the hold, so a held step is already included in steps().
        ++m_steps;
        // The exchange clears the request as it reads it, so one holdNextStep() holds one step and
        // the following ones run through.
        if (m_holdNext.exchange(false)) {
            SetEvent(m_entered);
            WaitForSingleObject(m_release, INFINITE);
        }
    }

private:
    std::atomic<int> m_steps{0};
    std::atomic<bool> m_holdNext{false};
    // Both events are auto-reset and start unset. A release() that comes before the wait is kept
    // until the wait consumes it.
    HANDLE m_release = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE m_entered = CreateEventA(nullptr, 0, 0, nullptr);
    std::mutex m_idsMutex;
    std::set<std::thread::id> m_threadIds;
};

// Lets a test look at nothing happening for a while; a negative check can only wait.
void settle()
{
    QTest::qWait(100);
}

} // namespace

// The worker base: first step at once, wake and interval, stop semantics, event names.
class TestIntervalThread : public QObject
{
    Q_OBJECT

private slots:
    void firstStepAtStartThenOnlyOnWake();
    void wakesDuringAStepCountAsOne();
    void intervalRunsStepsWithoutWake();
    void stopOfNeverStartedThread();
    void stopEndsTheWaitAtOnce_data();
    void stopEndsTheWaitAtOnce();
    void secondStartMakesNoSecondThread();
    void sameNameGetsDistinctEvents();
};

void TestIntervalThread::firstStepAtStartThenOnlyOnWake()
{
    // With an interval of -1 no timeout produces a step, so the second one can only come from
    // wake().
    CountingWorker worker(-1, "Infinite");
    QTRY_COMPARE(worker.steps(), 1);
    settle();
    QCOMPARE(worker.steps(), 1);
    worker.wake();
    QTRY_COMPARE(worker.steps(), 2);
    QVERIFY(!worker.isStopping());
}

void TestIntervalThread::wakesDuringAStepCountAsOne()
{
    CountingWorker worker(-1, "Held");
    QTRY_COMPARE(worker.steps(), 1);
    worker.holdNextStep();
    worker.wake();
    QVERIFY(worker.waitUntilHeld());
    worker.wake();
    worker.wake();
    worker.wake();
    worker.release();
    // The held step, then one more at once for the three wakes.
    QTRY_COMPARE(worker.steps(), 3);
    settle();
    QCOMPARE(worker.steps(), 3);
}

void TestIntervalThread::intervalRunsStepsWithoutWake()
{
    CountingWorker worker(50, "Interval");
    // The first step comes at once and the other three after 50 ms each, about 150 ms in all, well
    // inside the 5 s a QTRY macro waits by default.
    QTRY_VERIFY(worker.steps() >= 4);
}

void TestIntervalThread::stopOfNeverStartedThread()
{
    CountingWorker worker(-1, "Never", false);
    QVERIFY(!worker.isStopping());
    QElapsedTimer clock;
    clock.start();
    worker.stop();
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(worker.isStopping());

    // Never restarted: a thread started now leaves at its first look at the flag.
    worker.start();
    // The earlier stop() left the flag set, so the count must still be 0 once this one has
    // returned.
    worker.stop();
    QCOMPARE(worker.steps(), 0);
}

void TestIntervalThread::stopEndsTheWaitAtOnce_data()
{
    QTest::addColumn<int>("interval");
    QTest::newRow("infinite") << -1;
    QTest::newRow("ten minutes") << 600000;
}

void TestIntervalThread::stopEndsTheWaitAtOnce()
{
    QFETCH(int, interval);
    CountingWorker worker(interval, "Stop");
    QTRY_COMPARE(worker.steps(), 1);
    QElapsedTimer clock;
    clock.start();
    worker.stop();
    // The bound lies far below the 600000 ms row, so a stop() that sat out the interval would fail
    // here.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(worker.steps(), 1);
    QVERIFY(worker.isStopping());
}

void TestIntervalThread::secondStartMakesNoSecondThread()
{
    CountingWorker worker(-1, "Twice");
    worker.start();
    QTRY_COMPARE(worker.steps(), 1);
    settle();
    QCOMPARE(worker.steps(), 1);
    worker.wake();
    QTRY_COMPARE(worker.steps(), 2);
    // Stopped before counting, so no step can add another id afterwards. The wake above gave a
    // second thread, had there been one, a chance to show itself.
    worker.stop();
    QCOMPARE(worker.threadCount(), std::size_t(1));
}

void TestIntervalThread::sameNameGetsDistinctEvents()
{
    CountingWorker a(-1, "Same");
    CountingWorker b(-1, "Same");
    QTRY_COMPARE(a.steps(), 1);
    QTRY_COMPARE(b.steps(), 1);

    char nameA[256] = {};
    char nameB[256] = {};
    // Rebuilds the name the base gives its event: the worker's name, a dash and the object's
    // address. The cast to IntervalThread comes first because the address of the base part is the
    // one that counts.
    std::snprintf(nameA, sizeof nameA, "Same-%p", static_cast<void *>(static_cast<IntervalThread *>(&a)));
    std::snprintf(nameB, sizeof nameB, "Same-%p", static_cast<void *>(static_cast<IntervalThread *>(&b)));
    QVERIFY(qstrcmp(nameA, nameB) != 0);
    HANDLE eventA = OpenEventA(EVENT_ALL_ACCESS, 0, nameA);
    HANDLE eventB = OpenEventA(EVENT_ALL_ACCESS, 0, nameB);
    // OpenEventA returns null when no event has that name, so this also proves the naming scheme.
    QVERIFY(eventA && eventB);

    // Setting a's event by its name wakes a alone.
    SetEvent(eventA);
    QTRY_COMPARE(a.steps(), 2);
    settle();
    QCOMPARE(b.steps(), 1);
    SetEvent(eventB);
    QTRY_COMPARE(b.steps(), 2);
    CloseHandle(eventA);
    CloseHandle(eventB);
}

QTEST_GUILESS_MAIN(TestIntervalThread)
#include "tst_intervalthread.moc"
