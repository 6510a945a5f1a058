/*
 * Drives CPJEvent with zero timeouts, so each wait reads the event's state at once instead of
 * blocking. Wait is compared with the platform's wait codes, the other calls with 1 or 0. To learn
 * whether a name still exists, a test has a second CPJEvent try to open it.
 */
#include "platform/pjevent.h"

#include <QtTest>

// The event family: results pass through from the platform, names are shared, re-creating
// replaces the old event.
class TestPJEvent : public QObject
{
    Q_OBJECT

private slots:
    void autoResetEvent();
    void manualResetEvent();
    void openSharesACreatedEvent();
    void createAgainReplacesTheEvent();
    void closedEventRefusesEverything();
};

void TestPJEvent::autoResetEvent()
{
    CPJEvent event;
    QCOMPARE(event.Create("tst_pjevent-auto", 0), 1);
    QCOMPARE(event.Wait(0), WAIT_TIMEOUT);
    QCOMPARE(event.Set(), 1);
    QCOMPARE(event.Wait(0), WAIT_OBJECT_0);
    // The Wait above took the signal with it, so this finds the event unset.
    QCOMPARE(event.TryWait(0), 0);
    QCOMPARE(event.Signal(), 1);
    QCOMPARE(event.TryWait(0), 1);
    QCOMPARE(event.TryWait(0), 0);
}

void TestPJEvent::manualResetEvent()
{
    CPJEvent event;
    QCOMPARE(event.Create(nullptr, 1), 1);
    event.Set();
    QCOMPARE(event.TryWait(0), 1);
    QCOMPARE(event.TryWait(0), 1);
    QCOMPARE(event.Reset(), 1);
    QCOMPARE(event.TryWait(0), 0);
}

void TestPJEvent::openSharesACreatedEvent()
{
    CPJEvent created;
    CPJEvent opened;
    QCOMPARE(opened.Open("tst_pjevent-shared"), 0);
    QCOMPARE(created.Create("tst_pjevent-shared", 0), 1);
    QCOMPARE(opened.Open("tst_pjevent-shared"), 1);
    opened.Set();
    QCOMPARE(created.Wait(0), WAIT_OBJECT_0);
    // Both objects stand on one auto-reset event: the single Set was used up by the wait through
    // created.
    QCOMPARE(opened.Wait(0), WAIT_TIMEOUT);
}

void TestPJEvent::createAgainReplacesTheEvent()
{
    CPJEvent event;
    QCOMPARE(event.Create("tst_pjevent-first", 0), 1);
    QCOMPARE(event.Create("tst_pjevent-second", 0), 1);
    CPJEvent probe;
    // The second Create gave up the only handle to the first name, so the name went with it.
    QCOMPARE(probe.Open("tst_pjevent-first"), 0);
    QCOMPARE(probe.Open("tst_pjevent-second"), 1);
}

void TestPJEvent::closedEventRefusesEverything()
{
    CPJEvent event;
    // Nothing has been created yet, so there is no handle to act on.
    QCOMPARE(event.Set(), 0);
    QCOMPARE(event.Wait(0), WAIT_FAILED);
    event.Create("tst_pjevent-closed", 0);
    event.Close();
    QCOMPARE(event.Set(), 0);
    QCOMPARE(event.Reset(), 0);
    QCOMPARE(event.TryWait(0), 0);
    CPJEvent probe;
    QCOMPARE(probe.Open("tst_pjevent-closed"), 0);
}

QTEST_GUILESS_MAIN(TestPJEvent)
#include "tst_pjevent.moc"
