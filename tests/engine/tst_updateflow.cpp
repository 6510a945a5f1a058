// The update flow's own decisions that the dialog's and the command line's tests see only through
// their texts: which open failures a person is told about, the stages with the writing window,
// and what a stop does at each stage.
#include "updaterun.h"

#include "engine/updateflow.h"
#include "driverinterface/portfailure.h"

#include <QTest>

namespace {

using Stage = UpdateFlow::Stage;
using Outcome = UpdateFlow::Outcome;

// Installed before the engine is made, which looks for the driver service then.
struct InstalledDriver : SimDriver
{
    InstalledDriver()
        : SimDriver(fastDevice())
    {
        install();
    }
};

// One update against the simulated device, with what the flow told.
struct FlowRun
{
    FlowRun()
    {
        flow.setTimeScale(kTimeScale);
        QObject::connect(&flow, &UpdateFlow::stageEntered, &flow, [this](Stage stage) {
            stages.append(stage);
            writing.append(flow.isWriting());
            if (stage == Stage::Identified)
                flow.startUpdate();
        });
        QObject::connect(&flow, &UpdateFlow::ended, &flow, [this](Outcome outcome) { outcomes.append(outcome); });
        // The engine's last report of the run, whether the flow still listens or not.
        QObject::connect(flow.engine(), &CommandManager::commandDone, &flow, [this](bool error, int reqId) {
            const int task = flow.engine()->currentTask();
            engineDone |= error || (reqId == eCmd_VersionNumber && (task == eTask_Restart || identifyOnly));
        });
    }

    InstalledDriver driver;
    UpdateFlow flow;
    QList<Stage> stages;
    QList<bool> writing; // isWriting() as each stage was entered
    QList<Outcome> outcomes;
    bool engineDone = false;
    bool identifyOnly = false;
};

} // namespace

class tst_UpdateFlow : public QObject
{
    Q_OBJECT

private slots:
    void openFailureOf_data();
    void openFailureOf();
    void isOlder_data();
    void isOlder();
    void wholeRun();
    void stop_data();
    void stop();
};

void tst_UpdateFlow::isOlder_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("older");
    QTest::newRow("older minor") << "V1.04" << "V1.05" << true;
    QTest::newRow("older major") << "V1.99" << "V2.00" << true;
    // Numbers, not text: 9 comes before 10.
    QTest::newRow("minor 9 before 10") << "V1.9" << "V1.10" << true;
    QTest::newRow("minor 10 after 9") << "V1.10" << "V1.9" << false;
    QTest::newRow("the same") << "V1.04" << "V1.04" << false;
    QTest::newRow("newer") << "V1.05" << "V1.04" << false;
    QTest::newRow("device's unreadable") << "V1.04" << "beta" << false;
    QTest::newRow("device's empty") << "V1.04" << "" << false;
    QTest::newRow("image's unreadable") << "V?" << "V1.04" << false;
}

void tst_UpdateFlow::isOlder()
{
    QFETCH(QString, image);
    QFETCH(QString, device);
    QFETCH(bool, older);
    QCOMPARE(UpdateFlow::isOlder(image, device), older);
}

void tst_UpdateFlow::openFailureOf_data()
{
    QTest::addColumn<qint32>("failure");
    QTest::addColumn<UpdateFlow::OpenFailure>("expected");
    using F = UpdateFlow::OpenFailure;
    QTest::newRow("opened or none found") << qint32(S_OK) << F::None;
    QTest::newRow("another updater's lock") << qint32(CommandManager::kInUseByUpdater) << F::OtherUpdater;
    QTest::newRow("another program's lock") << qint32(CommandManager::kLockHeldByOther) << F::LockHeld;
    QTest::newRow("no permission") << qint32(PortFailures::kNoPermission) << F::NoPermission;
    QTest::newRow("busy") << qint32(PortFailures::kInUse) << F::InUse;
    QTest::newRow("no usable interface") << qint32(PortFailures::kNoUsableInterface) << F::NoUsableInterface;
    QTest::newRow("MIDI port in use") << qint32(PortFailures::kMidiPortInUse) << F::MidiPortInUse;
    // Gone between the listing and the opening: not found, as far as a person can tell.
    QTest::newRow("gone") << qint32(PortFailures::kGone) << F::None;
    QTest::newRow("any other failure") << qint32(E_FAIL) << F::None;
}

// A device that was found but not opened is told with its cause only where one can be acted on;
// anything else reads as not found.
void tst_UpdateFlow::openFailureOf()
{
    QFETCH(qint32, failure);
    QFETCH(UpdateFlow::OpenFailure, expected);
    QCOMPARE(UpdateFlow::openFailureOf(HRESULT(failure)), expected);
}

// Every stage in order, each area's transfer entering Writing again; the flash counts as being
// written from the update-mode entry until the restart request, and the image goes at the end.
void tst_UpdateFlow::wholeRun()
{
    FlowRun run;
    run.flow.start(kEmbeddedImage);
    QTRY_VERIFY_WITH_TIMEOUT(!run.outcomes.isEmpty(), 30000);
    QCOMPARE(run.outcomes, QList<Outcome>{Outcome::Completed});
    QCOMPARE(run.flow.stage(), Stage::Ended);

    QList<Stage> distinct;
    QList<bool> writing;
    for (int i = 0; i < run.stages.size(); ++i) {
        if (distinct.isEmpty() || distinct.last() != run.stages[i]) {
            distinct.append(run.stages[i]);
            writing.append(run.writing[i]);
        }
    }
    QCOMPARE(distinct, (QList<Stage>{Stage::Identifying, Stage::Identified, Stage::Starting, Stage::UpdateMode,
                                     Stage::Writing, Stage::Written, Stage::Restarting}));
    QCOMPARE(writing, (QList<bool>{false, false, true, true, true, true, false}));
    QVERIFY(!run.flow.isWriting());
    QVERIFY(run.flow.enteredUpdateMode());
    QCOMPARE(run.flow.progressValue(), run.flow.progressTotal());
    QVERIFY(run.flow.imageAreas().isEmpty());
}

void tst_UpdateFlow::stop_data()
{
    QTest::addColumn<UpdateFlow::Stage>("at");
    QTest::addColumn<bool>("stops");
    QTest::newRow("identifying") << Stage::Identifying << true;
    QTest::newRow("at the update-mode entry") << Stage::Starting << false;
    QTest::newRow("writing") << Stage::Writing << false;
    QTest::newRow("at the restart request") << Stage::Restarting << true;
    QTest::newRow("after the end") << Stage::Ended << false;
}

// A stop is refused while the flash is being written and once the run has ended; otherwise the
// run ends at once and the flow tells nothing more, whatever the engine still reports.
void tst_UpdateFlow::stop()
{
    QFETCH(UpdateFlow::Stage, at);
    QFETCH(bool, stops);
    FlowRun run;
    run.identifyOnly = at == Stage::Identifying;
    int stopped = -1; // the result of stop(), once tried
    int toldAfter = 0;
    const auto tryStop = [&] {
        if (stopped < 0)
            stopped = run.flow.stop() ? 1 : 0;
    };
    connect(&run.flow, &UpdateFlow::stageEntered, this, [&](Stage stage) {
        toldAfter += stopped == 1 ? 1 : 0;
        if (stage == at)
            tryStop();
    });
    connect(&run.flow, &UpdateFlow::ended, this, [&] {
        toldAfter += stopped == 1 ? 1 : 0;
        if (at == Stage::Ended)
            tryStop();
    });
    run.flow.start(kEmbeddedImage);
    QTRY_VERIFY_WITH_TIMEOUT(run.engineDone, 30000);
    QCOMPARE(stopped, stops ? 1 : 0);
    QCOMPARE(toldAfter, 0);
    QCOMPARE(run.flow.outcome(), stops ? Outcome::Stopped : Outcome::Completed);
    QCOMPARE(run.outcomes, stops ? QList<Outcome>{} : QList<Outcome>{Outcome::Completed});
    QVERIFY(!run.flow.isWriting());
}

QTEST_GUILESS_MAIN(tst_UpdateFlow)
#include "tst_updateflow.moc"
