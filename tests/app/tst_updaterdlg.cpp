/*
 * Drives the real updater dialog and its engine against a simulated device and checks widgets,
 * texts, message boxes and closing behaviour. A test usually installs a SimSession, builds an
 * UpdaterDlg, shortens the engine's delays and shows the dialog, and the event loop inside the
 * QTRY waits then carries the run forward. Handlers connected to the engine after the dialog's own
 * see the dialog as it stands after its reaction, and Snapshot keeps those moments for checking
 * once the run is over. A MessageBoxAnswerer records the boxes and answers them, so that modal
 * boxes do not hold up the test. The order matters: session before dialog, makeQuick() and extra
 * connections before show().
 */
#include "messageboxanswerer.h"

#include "tools/racecheck/deliberaterace.h"

#include "app/gui/updaterdlg.h"
#include "app/updatertexts.h"
#include "engine/commandmanager.h"
#include "sim/simdriver.h"
#include "tests/sim/hotplugrows.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <csignal>
#include <memory>

// Qt's resource functions for the embedded firmware, to take it away for one test.
int qInitResources_firmware();
// Declared by hand, and outside the unnamed namespace below, because the resource compiler defines
// these functions at global scope and supplies no header for them.
int qCleanupResources_firmware();

namespace {

// Milliseconds, used as the upper limit of the longer QTRY waits. Those return as soon as their
// condition holds, so a generous limit costs time only when a test fails.
constexpr int kLong = 30000;
// Engine delays run at a tenth: the 5 s restart wait takes half a second.
constexpr double kTimeScale = 0.1;

// A simulated driver installed as the driver service for the length of one test.
class SimSession
{
public:
    explicit SimSession(const SimConfig &config)
        : driver(config)
    {
        // From here until the destructor the dialog's engine talks to the simulation. The session
        // has to be declared before the dialog: locals are destroyed in reverse order, so the
        // driver is then still installed while the dialog is taken down.
        driver.install();
    }
    ~SimSession() { driver.uninstall(); }

    // Public so that tests can ask the simulated side what really arrived, such as request counts,
    // mode and area versions, instead of relying on what the dialog claims.
    SimDriver driver;
};

// Hotplug as the test's row has it.
SimConfig quickDevice()
{
    SimConfig config;
    // Shorter than the 500 ms that the engine's 5 s restart wait takes at the scale of 0.1 set by
    // makeQuick().
    config.restartDelayMs = 200;
    config.hotplug = rowHotplug();
    return config;
}

// Expected box texts come from the dialog's own message table, so rewording a message there needs
// no change here. The enum value is the index into that table.
QString messageText(UpdaterTexts::Message m)
{
    return QString::fromLatin1(UpdaterTexts::kMessages[m]);
}

} // namespace

// The updater dialog: its widgets right after construction and its reactions to the engine's
// reports, driven through the real engine against the simulated device.
class tst_UpdaterDlg : public QObject
{
    Q_OBJECT

    // What the dialog shows at one moment, taken right after its own slot has run.
    struct Snapshot
    {
        // Either "request" or "done", after the engine signal that led to the snapshot. The error
        // flag carries meaning for "done" alone and stays false for a request.
        QString event;
        int id = 0;
        bool error = false;
        QString status;
        int minimum = 0;
        int maximum = 0;
        int value = 0;
        QString rows[3];
        bool namesShown[3] = {};
        bool blinking = false;
        bool startEnabled = false;
        QString startText;
        bool updating = false;
    };

    // Copies the state instead of keeping references, because the labels and the bar have moved on
    // by the time a test looks at the list.
    Snapshot take(UpdaterDlg &dlg, const QString &event, int id, bool error = false)
    {
        Snapshot s;
        s.event = event;
        s.id = id;
        s.error = error;
        s.status = dlg.label_status->text();
        s.minimum = dlg.progressBar->minimum();
        s.maximum = dlg.progressBar->maximum();
        s.value = dlg.progressBar->value();
        for (int r = 0; r < 3; ++r) {
            s.rows[r] = dlg.valueLabel(r)->text();
            // isHidden() tells whether the label itself was hidden. isVisible() would also be
            // false whenever the dialog around it is not shown.
            s.namesShown[r] = !dlg.nameLabel(r)->isHidden();
        }
        // The dialog has a blink timer just while blinking is on, so the pointer doubles as the
        // flag.
        s.blinking = dlg.blinkTimer != nullptr;
        s.startEnabled = dlg.pushButton_start->isEnabled();
        s.startText = dlg.pushButton_start->text();
        s.updating = dlg.isUpdating;
        return s;
    }

    // Connected after the dialog's own connections, so each snapshot shows its reaction.
    void record(UpdaterDlg &dlg, QList<Snapshot> *snapshots)
    {
        // Slots run in the order they were connected. Handlers that a test connects after calling
        // record() therefore run after the snapshot and cannot disturb it.
        connect(dlg.flow->engine(), &CommandManager::commandRequest, this,
                [this, &dlg, snapshots](int id) { snapshots->append(take(dlg, QStringLiteral("request"), id)); });
        connect(dlg.flow->engine(), &CommandManager::commandDone, this,
                [this, &dlg, snapshots](bool error, int id, int *) {
                    snapshots->append(take(dlg, QStringLiteral("done"), id, error));
                });
    }

    // Finds the nth snapshot, counted from 1, with this event and command, or null if there are
    // fewer. The pointer leads into the list and holds only while the list is not changed, so
    // tests call this after the run.
    static const Snapshot *find(const QList<Snapshot> &snapshots, const QString &event, int id, int nth = 1)
    {
        for (const Snapshot &s : snapshots) {
            // The count goes down only when event and id both match, since && stops early. With
            // nth = 2 the first match brings it to 1 and the search goes on; the second brings it
            // to 0 and is returned.
            if (s.event == event && s.id == id && --nth == 0)
                return &s;
        }
        return nullptr;
    }

    // Tests call this before show(), so that the first task already runs with the shortened
    // delays. The blink interval is not affected by it, as blinksEvery500ms() shows.
    static void makeQuick(UpdaterDlg &dlg) { dlg.flow->engine()->setTimeScale(kTimeScale); }

private slots:
    // Every case with the simulated driver telling of its device leaving and coming back, and without.
    void initTestCase_data() { addHotplugRows(); }
    void cleanup();
    void cleanupTestCase();

    // Qt Test pairs a slot with the one of the same name plus "_data": that one fills the table,
    // and the test then runs once per row, again for each row of the global table above.
    void widgetTree_data();
    void widgetTree();
    void windowAndLayouts();
    void shownRightAfterConstruction();
    void tabMovesFromStartToAbout();
    void aboutBox();

    void corruptedImage();
    void notFound_data();
    void notFound();
    void upToDate_data();
    void upToDate();
    void escapeDuringIdentificationClosesAtOnce();

    void wholeUpdate();
    void deviceLeftInUpdateMode_data();
    void deviceLeftInUpdateMode();
    void closeGoesAheadWhenUpdateEndsWhileRefused();
    void blinksEvery500ms();
    void autoStartOnce();
    void olderFirmwareIsWritten();
    void failed_data();
    void failed();
    void handleUpdateErrorResult_data();
    void handleUpdateErrorResult();
    void signalWhileWritingWaitsForTheRun_data();
    void signalWhileWritingWaitsForTheRun();
    void signalOutsideWritingClosesAtOnce_data();
    void signalOutsideWritingClosesAtOnce();
};

// Qt Test calls this after each run of a test function, also after a failed one, because a failed
// check merely returns from the function.
void tst_UpdaterDlg::cleanup()
{
    // A failure midway may leave a window open; the next test starts without any.
    for (QWidget *w : QApplication::topLevelWidgets())
        w->hide();
}

void tst_UpdaterDlg::cleanupTestCase()
{
    // Placed here it runs once, after the last test function, and cannot come between the dialog
    // tests.
    raceOnPurposeIfAsked();
}

void tst_UpdaterDlg::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    // Size policies travel as plain int, and widgetTree() casts the widget's policy to match.
    QTest::addColumn<int>("horizontal");
    QTest::addColumn<int>("vertical");

    // Being int constants, these give the streamed values the type of their columns. Streaming the
    // enumerators themselves would not match the int declared above, which Qt Test rejects.
    const int P = QSizePolicy::Preferred, F = QSizePolicy::Fixed, M = QSizePolicy::Maximum,
              E = QSizePolicy::Expanding;
    QTest::newRow("label") << "label" << "QLabel" << "Firmware Version" << P << F;
    QTest::newRow("aboutButton") << "aboutButton" << "QPushButton" << "About..." << F << F;
    QTest::newRow("label_ver1") << "label_ver1" << "QLabel" << "Boot" << M << P;
    QTest::newRow("label_ver1_2") << "label_ver1_2" << "QLabel" << "" << E << P;
    QTest::newRow("label_ver2") << "label_ver2" << "QLabel" << "Main" << M << P;
    QTest::newRow("label_ver2_2") << "label_ver2_2" << "QLabel" << "" << E << P;
    QTest::newRow("label_ver3") << "label_ver3" << "QLabel" << "Sub" << M << P;
    QTest::newRow("label_ver3_2") << "label_ver3_2" << "QLabel" << "" << E << P;
    QTest::newRow("label_5") << "label_5" << "QLabel" << "Status" << P << P;
    QTest::newRow("label_status") << "label_status" << "QLabel" << "" << P << P;
    // For the bar the text column is compared with format(): an empty format means that no
    // percentage is ever composed.
    QTest::newRow("progressBar") << "progressBar" << "QProgressBar" << "" << E << F;
    QTest::newRow("pushButton_start") << "pushButton_start" << "QPushButton" << "Start" << F << F;
}

// Looks at one widget per row in a dialog that is built but never shown, so no driver is needed.
void tst_UpdaterDlg::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(int, horizontal);
    QFETCH(int, vertical);

    UpdaterDlg dlg(false);
    // The search goes through the whole tree, so a size of 1 rules out a missing widget as well as
    // a second one with the same object name.
    const QList<QWidget *> found = dlg.findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1);
    QWidget *w = found.first();
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    // Being placed in a nested layout does not change the parent: widgets in layouts belong to the
    // widget that the outermost layout is set on.
    QCOMPARE(w->parentWidget(), &dlg);
    QCOMPARE(int(w->sizePolicy().horizontalPolicy()), horizontal);
    QCOMPARE(int(w->sizePolicy().verticalPolicy()), vertical);
    // The text is read through a different call for each class. The class name has already been
    // compared, so one of the three branches applies to each row in the table.
    if (auto *label = qobject_cast<QLabel *>(w))
        QCOMPARE(label->text(), text);
    else if (auto *button = qobject_cast<QPushButton *>(w))
        QCOMPARE(button->text(), text);
    else if (auto *bar = qobject_cast<QProgressBar *>(w))
        QCOMPARE(bar->format(), text);
}

void tst_UpdaterDlg::windowAndLayouts()
{
    UpdaterDlg dlg(false);
    QCOMPARE(dlg.objectName(), QStringLiteral("UpdaterDlg"));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("KT48xvLQ Firmware Updater"));
    QCOMPARE(dlg.windowModality(), Qt::ApplicationModal);
    // Checked without show(), so this is the size the dialog gives itself and not one a window
    // manager has settled on.
    QCOMPARE(dlg.size(), QSize(390, 208));
    QVERIFY(!dlg.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    QVERIFY(!dlg.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!dlg.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(dlg.windowType(), Qt::Dialog);

    const QIcon icon = dlg.windowIcon();
    QVERIFY(!icon.isNull());
    // Loaded straight from the resource, since the QIcon alone does not give the pixels of its
    // source. A transparent corner and an opaque centre show that the alpha channel is really
    // used.
    const QImage picture(QString::fromLatin1(UpdaterTexts::kIconResource));
    QCOMPARE(picture.size(), QSize(128, 128));
    QVERIFY(picture.hasAlphaChannel());
    QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(picture.pixelColor(64, 64).alpha(), 255);
    QVERIFY(icon.availableSizes().contains(QSize(128, 128)));

    // Nesting: four rows in the dialog's own layout, in order.
    auto *top = qobject_cast<QVBoxLayout *>(dlg.layout());
    // qobject_cast gives null for a layout of another class. Stopping here turns that into a
    // failed check instead of a crash in the lines below, and the same goes for the other casts in
    // this test.
    QVERIFY(top);
    QCOMPARE(top->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(top->count(), 4);
    const char *rows[] = { "horizontalLayout_2", "gridLayout", "formLayout_2", "horizontalLayout" };
    for (int i = 0; i < 4; ++i)
        QCOMPARE(top->itemAt(i)->layout()->objectName(), QLatin1String(rows[i]));

    // Compares a spacer's size hint and both policies in one go. A null item, as itemAtPosition()
    // returns for an empty cell, or an item that is no spacer gives false instead of being
    // dereferenced.
    const auto spacer = [](QLayoutItem *item, QSize size, QSizePolicy::Policy h, QSizePolicy::Policy v) {
        QSpacerItem *s = item ? item->spacerItem() : nullptr;
        return s && s->sizeHint() == size && s->sizePolicy().horizontalPolicy() == h
                && s->sizePolicy().verticalPolicy() == v;
    };

    auto *heading = qobject_cast<QHBoxLayout *>(top->itemAt(0)->layout());
    QVERIFY(heading);
    QCOMPARE(heading->count(), 3);
    QCOMPARE(heading->itemAt(0)->widget(), dlg.label);
    QVERIFY(spacer(heading->itemAt(1), QSize(68, 20), QSizePolicy::Fixed, QSizePolicy::Minimum));
    QCOMPARE(heading->itemAt(2)->widget(), dlg.aboutButton);

    auto *grid = qobject_cast<QGridLayout *>(top->itemAt(1)->layout());
    QVERIFY(grid);
    QCOMPARE(grid->rowCount(), 3);
    QCOMPARE(grid->columnCount(), 3);
    const char *names[3][2] = { { "label_ver1", "label_ver1_2" }, { "label_ver2", "label_ver2_2" },
                                { "label_ver3", "label_ver3_2" } };
    // In each row a fixed spacer indents the pair, followed by the name label and then the value
    // label.
    for (int r = 0; r < 3; ++r) {
        QVERIFY(spacer(grid->itemAtPosition(r, 0), QSize(40, 20), QSizePolicy::Fixed, QSizePolicy::Minimum));
        QCOMPARE(grid->itemAtPosition(r, 1)->widget()->objectName(), QLatin1String(names[r][0]));
        QCOMPARE(grid->itemAtPosition(r, 2)->widget()->objectName(), QLatin1String(names[r][1]));
    }

    auto *form = qobject_cast<QFormLayout *>(top->itemAt(2)->layout());
    QVERIFY(form);
    QCOMPARE(form->fieldGrowthPolicy(), QFormLayout::AllNonFixedFieldsGrow);
    QCOMPARE(form->rowCount(), 2);
    QCOMPARE(form->itemAt(0, QFormLayout::LabelRole)->widget(), dlg.label_5);
    QCOMPARE(form->itemAt(0, QFormLayout::FieldRole)->widget(), dlg.label_status);
    // The second form row has a spacer where its label would be, which puts the bar in the same
    // column as the status text above it.
    QVERIFY(spacer(form->itemAt(1, QFormLayout::LabelRole), QSize(40, 20), QSizePolicy::Expanding,
                   QSizePolicy::Minimum));
    QCOMPARE(form->itemAt(1, QFormLayout::FieldRole)->widget(), dlg.progressBar);

    auto *bottom = qobject_cast<QHBoxLayout *>(top->itemAt(3)->layout());
    QVERIFY(bottom);
    QCOMPARE(bottom->count(), 2);
    QVERIFY(spacer(bottom->itemAt(0), QSize(118, 20), QSizePolicy::Expanding, QSizePolicy::Minimum));
    QCOMPARE(bottom->itemAt(1)->widget(), dlg.pushButton_start);

    QCOMPARE(dlg.label_status->frameShape(), QFrame::Panel);
    QCOMPARE(dlg.label_status->frameShadow(), QFrame::Sunken);
    QCOMPARE(dlg.label_status->lineWidth(), 2);
    QCOMPARE(dlg.label_status->midLineWidth(), 0);
    QVERIFY(!dlg.progressBar->isTextVisible());
    QCOMPARE(dlg.progressBar->value(), 0);

    // Bold type marks the version values; the captions and the status line stay in normal weight.
    for (QLabel *value : { dlg.label_ver1_2, dlg.label_ver2_2, dlg.label_ver3_2 })
        QVERIFY(value->font().bold());
    for (QLabel *other : { dlg.label, dlg.label_ver1, dlg.label_5, dlg.label_status })
        QVERIFY(!other->font().bold());
}

// show() does not run the event loop, so the checks up to the wait see the dialog before its first
// task. No SimSession is made here, and the answerer deals with the message that this task then
// ends in.
void tst_UpdaterDlg::shownRightAfterConstruction()
{
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(false);
    dlg.show();
    // Before the first task has run.
    for (QWidget *w : { static_cast<QWidget *>(dlg.label), static_cast<QWidget *>(dlg.aboutButton),
                        static_cast<QWidget *>(dlg.label_5), static_cast<QWidget *>(dlg.label_status),
                        static_cast<QWidget *>(dlg.progressBar), static_cast<QWidget *>(dlg.pushButton_start) })
        QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
    // The name labels stay hidden until versions are known, although the dialog itself is already
    // visible.
    for (QLabel *name : { dlg.label_ver1, dlg.label_ver2, dlg.label_ver3 })
        QVERIFY2(!name->isVisible(), qPrintable(name->objectName()));
    for (QLabel *value : { dlg.label_ver1_2, dlg.label_ver2_2, dlg.label_ver3_2 })
        QVERIFY(value->text().isEmpty());
    QVERIFY(dlg.label_status->text().isEmpty());
    QCOMPARE(dlg.progressBar->value(), 0);
    QVERIFY(dlg.progressBar->text().isEmpty());
    QVERIFY(!dlg.pushButton_start->isEnabled());
    QVERIFY(!dlg.isUpdating);
    // Without a driver the first task ends in a message and the dialog closes.
    QTRY_VERIFY(!dlg.isVisible());
}

// The focus starts on Start once it is enabled, and Tab leads on to About.
void tst_UpdaterDlg::tabMovesFromStartToAbout()
{
    MessageBoxAnswerer answerer;
    SimSession sim(quickDevice());
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    dlg.show();
    // QApplication::focusWidget() is null as long as no window of the application is active, so
    // the focus checks need this wait.
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QTRY_VERIFY(dlg.pushButton_start->isEnabled());
    QCOMPARE(QApplication::focusWidget(), dlg.pushButton_start);
    // Sent to the focus widget, as the keyboard would do it, so the dialog's real tab order
    // decides where the focus goes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dlg.aboutButton);
    dlg.close();
    QVERIFY(!dlg.isVisible());
    // Closing before an update has been started neither asks nor warns.
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_UpdaterDlg::aboutBox()
{
    MessageBoxAnswerer answerer;
    SimSession sim(quickDevice());
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    dlg.show();
    QTRY_VERIFY(dlg.pushButton_start->isEnabled());
    // click() emits its signal directly, so the box has been opened, recorded and answered when
    // the next line runs.
    dlg.aboutButton->click();
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes[0].title, QStringLiteral("About KT48xvLQ Firmware Updater"));
    QCOMPARE(answerer.boxes[0].text,
             QStringLiteral("KT48xvLQ Firmware Updater Version 1.0.2\n\n"
                            "Copyright (C) 2026 the KT48xvLQ Firmware Updater developers.\n\n"
                            "All rights reserved."));
    // The box changes nothing about the state the dialog is in.
    QVERIFY(dlg.isVisible());
    QVERIFY(dlg.pushButton_start->isEnabled());
    dlg.close();
}

void tst_UpdaterDlg::corruptedImage()
{
    MessageBoxAnswerer answerer;
    QString reason;
    // The informative text is picked up while the box is open, since the box need not outlive its
    // answer.
    answerer.onBox = [&reason](QMessageBox *box) { reason = box->informativeText(); };
    SimSession sim(quickDevice());
    // Taken away before the dialog is built, so that there is no image at any point of its life.
    qCleanupResources_firmware();
    UpdaterDlg dlg(false);
    dlg.show();
    QTRY_VERIFY(!dlg.isVisible());
    qInitResources_firmware();
    // The resource is registered again ahead of these comparisons because a failing one leaves the
    // function at once, and the following tests need the image.
    QCOMPARE(answerer.texts(), QStringList{ messageText(UpdaterTexts::MsgDataCorrupted) });
    // Just the fixed beginning is compared; what follows it is the detail of the failure.
    QVERIFY2(reason.startsWith(QLatin1String("cannot read the file: ")), qPrintable(reason));
    // The device was never contacted.
    QCOMPARE(sim.driver.writeCount(), 0);
}

void tst_UpdaterDlg::notFound_data()
{
    QTest::addColumn<bool>("withDriver");
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("otherDevice");
    QTest::addColumn<QString>("expected");

    // Without a driver no simulation is created, so the device count in this row has no effect.
    QTest::newRow("no driver") << false << 1 << false << messageText(UpdaterTexts::MsgInstallDriver);
    QTest::newRow("no device") << true << 0 << false << messageText(UpdaterTexts::MsgNotDetected);
    QTest::newRow("another product only") << true << 0 << true << messageText(UpdaterTexts::MsgNotDetected);
}

void tst_UpdaterDlg::notFound()
{
    QFETCH(bool, withDriver);
    QFETCH(int, devices);
    QFETCH(bool, otherDevice);
    QFETCH(QString, expected);

    SimConfig config = quickDevice();
    config.deviceCount = devices;
    // The extra device has the vendor id of the real one and differs in the next id, so a match on
    // the vendor alone would wrongly detect it.
    if (otherDevice)
        config.otherDevices.push_back({ SimConfig::kVendorId, 0x1234, 1 });
    // Held by pointer because one row runs without any session. It is declared before the dialog
    // and thus still outlives it.
    std::unique_ptr<SimSession> sim;
    if (withDriver)
        sim = std::make_unique<SimSession>(config);

    MessageBoxAnswerer answerer;
    // Collected with |= after each finished command, so a Start button that was enabled only for a
    // moment is caught as well.
    bool startEverEnabled = false;
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    connect(dlg.flow->engine(), &CommandManager::commandDone, this,
            [&] { startEverEnabled |= dlg.pushButton_start->isEnabled(); });
    dlg.show();
    QTRY_VERIFY(!dlg.isVisible());
    QCOMPARE(answerer.boxes.size(), 1);
    const MessageBoxAnswerer::Box &box = answerer.boxes[0];
    QCOMPARE(box.text, expected);
    QCOMPARE(box.title, QStringLiteral("KT48xvLQ Firmware Updater"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!startEverEnabled);
    QVERIFY(!dlg.isUpdating);
}

void tst_UpdaterDlg::upToDate_data()
{
    QTest::addColumn<bool>("autoStart");
    QTest::newRow("by hand") << false;
    QTest::newRow("auto-start") << true;
}

void tst_UpdaterDlg::upToDate()
{
    QFETCH(bool, autoStart);
    SimConfig config = quickDevice();
    // The embedded firmware carries MAIN V1.04, so a device with this version has nothing left to
    // update.
    QVERIFY(config.setAreaVersion(QStringLiteral("MAIN=V1.04")));
    SimSession sim(config);

    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(autoStart);
    makeQuick(dlg);
    QString rowsWhileBoxOpen[3];
    bool namesShown[3] = {};
    // Starts as true so that the later check fails if the box never opened. The rows are read
    // inside the box for a similar reason: the dialog closes right after it.
    bool startEnabled = true;
    answerer.onBox = [&](QMessageBox *) {
        for (int r = 0; r < 3; ++r) {
            rowsWhileBoxOpen[r] = dlg.valueLabel(r)->text();
            namesShown[r] = !dlg.nameLabel(r)->isHidden();
        }
        startEnabled = dlg.pushButton_start->isEnabled();
    };
    dlg.show();
    QTRY_VERIFY(!dlg.isVisible());
    QCOMPARE(answerer.texts(), QStringList{ messageText(UpdaterTexts::MsgLatestInstalled) });
    // Equal versions are shown alone. The form with an arrow, as in ": V1.03 -> V1.04", appears
    // only where the device and the image differ.
    QCOMPARE(rowsWhileBoxOpen[0], QStringLiteral(": V1.00"));
    QCOMPARE(rowsWhileBoxOpen[1], QStringLiteral(": V1.04"));
    QCOMPARE(rowsWhileBoxOpen[2], QStringLiteral(": V1.10"));
    QCOMPARE(dlg.label_ver1->text(), QStringLiteral("Boot"));
    QCOMPARE(dlg.label_ver3->text(), QStringLiteral("Sub"));
    for (bool shown : namesShown)
        QVERIFY(shown);
    QVERIFY(!startEnabled);
    // Nothing was started, also not by the auto-start switch.
    QTest::qWait(400);
    // autoStartOnce() sees an automatic start no sooner than 180 ms after the versions are shown.
    // The 400 ms wait gives such a delayed start time to show up in the driver's count.
    QCOMPARE(sim.driver.requestCount(eCmd_UpdateModeEntry), 0);
    QCOMPARE(answerer.boxes.size(), 1);
}

void tst_UpdaterDlg::escapeDuringIdentificationClosesAtOnce()
{
    SimConfig config = quickDevice();
    // The version request goes unanswered, so identification is still running.
    QVERIFY(config.addFault(QStringLiteral("drop:1:1")));
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    auto dlg = std::make_unique<UpdaterDlg>(false);
    dlg->show();
    // Once the request has reached the driver the identification is surely under way, and the
    // dropped answer keeps it there.
    QTRY_VERIFY(sim.driver.requestCount(eCmd_VersionNumber) == 1);
    // The key goes to the dialog itself, so this test does not depend on the window being active.
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), int(QDialog::Rejected));
    QVERIFY(answerer.boxes.isEmpty());
}

// Follows one complete update from identification to "Close". The handlers only collect values
// during the run, and the checks come afterwards in the order of the stages.
void tst_UpdaterDlg::wholeUpdate()
{
    SimSession sim(quickDevice());
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    QList<Snapshot> snaps;
    record(dlg, &snaps);

    // These flags start as false and are set from inside the run, so a handler that never fires
    // makes the checks at the end fail.
    bool blinkToggled = false;
    bool refusedEscape = false;
    bool refusedClose = false;
    connect(dlg.flow->engine(), &CommandManager::commandRequest, this, [&](int id) {
        // The meta data request is sent once per area. The area number limits what follows to the
        // first one, so the refusals are tried exactly once.
        if (id != eCmd_MetaDataTransmit || dlg.flow->engine()->currentAreaNumber() != 1)
            return;
        // The Main row of the first area goes away and comes back at each tick.
        QLabel *main = dlg.label_ver2_2;
        const bool before = main->isHidden();
        // Calls the tick by hand twice instead of waiting for the timer: the first call has to
        // flip the row and the second has to bring it back, which leaves the display as it was.
        dlg.blink();
        const bool once = main->isHidden();
        dlg.blink();
        blinkToggled = once != before && main->isHidden() == before && !dlg.label_ver1_2->isHidden()
                && !dlg.label_ver3_2->isHidden();
        // Escape and the window's close button while the device is written.
        QTimer::singleShot(0, &dlg, [&] {
            // Posted to the event loop so that the boxes open outside the engine's signal. A
            // refusal runs its box within the call, so the flag set after it already sees the
            // outcome.
            QTest::keyClick(&dlg, Qt::Key_Escape);
            refusedEscape = dlg.isVisible() && dlg.isUpdating;
            dlg.close();
            refusedClose = dlg.isVisible() && dlg.isUpdating;
        });
    });

    // Connected after the dialog's own handler, so the value read is the one the bar has just been
    // given.
    QList<int> barValues;
    connect(dlg.flow->engine(), &CommandManager::progressValueChanged, this,
            [&] { barValues << dlg.progressBar->value(); });

    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->isEnabled(), kLong);

    // Ready.
    QCOMPARE(dlg.label_ver1_2->text(), QStringLiteral(": V1.00"));
    QCOMPARE(dlg.label_ver2_2->text(), QStringLiteral(": V1.03 -> V1.04"));
    QCOMPARE(dlg.label_ver3_2->text(), QStringLiteral(": V1.10"));
    QCOMPARE(dlg.label_ver1->text(), QStringLiteral("Boot"));
    QCOMPARE(dlg.label_ver2->text(), QStringLiteral("Main"));
    QCOMPARE(dlg.label_ver3->text(), QStringLiteral("Sub"));
    QVERIFY(!dlg.label_ver1->isHidden() && !dlg.label_ver2->isHidden() && !dlg.label_ver3->isHidden());
    QCOMPARE(QApplication::focusWidget(), dlg.pushButton_start);
    QVERIFY(dlg.label_status->text().isEmpty());
    // The idle bar: with a range of -1 to 0 and the value at -1 it is empty. A range of 0 to 0
    // would make Qt show its moving busy indicator instead.
    QCOMPARE(dlg.progressBar->minimum(), -1);
    QCOMPARE(dlg.progressBar->maximum(), 0);
    QCOMPARE(dlg.progressBar->value(), -1);
    // No area is written yet: a tick changes nothing.
    dlg.blink();
    // blink() was called with the dialog ready but nothing being written, and must not hide the
    // row in that case.
    QVERIFY(!dlg.label_ver2_2->isHidden());

    QTest::mouseClick(dlg.pushButton_start, Qt::LeftButton);
    // Set within the click itself, before the event loop runs again, so there is no gap in which a
    // second click could start another run.
    QVERIFY(dlg.isUpdating);
    QVERIFY(!dlg.pushButton_start->isEnabled());

    // The button reads "Close" only once the run has ended, which makes its text the sign to wait
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->text() == QLatin1String("Close"), kLong);

    // Updating.
    const Snapshot *starting = find(snaps, QStringLiteral("request"), eCmd_UpdateModeEntry);
    QVERIFY(starting);
    QCOMPARE(starting->status, QStringLiteral("Starting..."));
    // Minimum and maximum both 0 turn the bar into Qt's busy indicator, for the stages whose
    // length is unknown.
    QCOMPARE(starting->minimum, 0);
    QCOMPARE(starting->maximum, 0);

    // The first answer to this command belongs to the identification. The second comes after the
    // device has entered update mode, where the versions are read again.
    const Snapshot *versionsInUpdate = find(snaps, QStringLiteral("done"), eCmd_VersionNumber, 2);
    QVERIFY(versionsInUpdate);
    QVERIFY(versionsInUpdate->status.isEmpty());
    QCOMPARE(versionsInUpdate->minimum, -1);
    QCOMPARE(versionsInUpdate->maximum, 0);
    QCOMPARE(versionsInUpdate->value, -1);
    QCOMPARE(versionsInUpdate->rows[1], QStringLiteral(": V1.03 -> V1.04"));
    QVERIFY(!versionsInUpdate->startEnabled);

    const Snapshot *firstArea = find(snaps, QStringLiteral("request"), eCmd_MetaDataTransmit, 1);
    QVERIFY(firstArea);
    QCOMPARE(firstArea->status, QStringLiteral("Executing..."));
    QCOMPARE(firstArea->minimum, 0);
    // The range covers the blocks of both areas together: 192 for the first and 16 for the second
    // make 208. The bar therefore does not start again at 0 for the second area.
    QCOMPARE(firstArea->maximum, 208);
    QCOMPARE(firstArea->value, 0);
    QCOMPARE(firstArea->rows[0], QStringLiteral(": V1.00"));
    QCOMPARE(firstArea->rows[1], QStringLiteral(": V1.03 -> V1.04 updating..."));
    QCOMPARE(firstArea->rows[2], QStringLiteral(": V1.10"));
    QVERIFY(firstArea->blinking);
    QVERIFY(blinkToggled);

    const Snapshot *secondArea = find(snaps, QStringLiteral("request"), eCmd_MetaDataTransmit, 2);
    QVERIFY(secondArea);
    // The range and the count carry on; the suffix moves on with the area.
    QCOMPARE(secondArea->maximum, 208);
    QCOMPARE(secondArea->value, 192);
    QCOMPARE(secondArea->rows[1], QStringLiteral(": V1.03 -> V1.04 updated."));
    // The timer keeps running during the second area, although the Main row already reads
    // "updated.".
    QVERIFY(secondArea->blinking);

    // Rebooting.
    const Snapshot *rebooting = find(snaps, QStringLiteral("request"), eCmd_Restart);
    QVERIFY(rebooting);
    QCOMPARE(rebooting->status, QStringLiteral("Rebooting..."));
    QCOMPARE(rebooting->minimum, 0);
    QCOMPARE(rebooting->maximum, 0);
    QCOMPARE(rebooting->rows[1], QStringLiteral(": V1.03 -> V1.04 updated."));
    // Blinking has stopped by the restart request, but the dialog still counts as updating until
    // the device is back.
    QVERIFY(!rebooting->blinking);
    QVERIFY(rebooting->updating);
    const Snapshot *checksum = find(snaps, QStringLiteral("done"), eCmd_ChecksumNotify);
    QVERIFY(checksum);
    // This snapshot belongs to the checksum's answer, so the status changes as soon as the
    // checksum is accepted and does not wait for the restart request.
    QCOMPARE(checksum->status, QStringLiteral("Rebooting..."));
    // The bar followed every acknowledged block up to the full count.
    QCOMPARE(barValues.size(), 208);
    // Index 0 holds 1 and index 207 holds 208: one step per block, with no jump, repeat or return
    // to zero between the areas.
    for (int i = 0; i < barValues.size(); ++i)
        QCOMPARE(barValues[i], i + 1);

    // The refusals while writing.
    QVERIFY(refusedEscape);
    QVERIFY(refusedClose);
    // One box for Escape and one for the close button, in that order, and none from the rest of
    // the run.
    QCOMPARE(answerer.texts(), QStringList({ messageText(UpdaterTexts::MsgPleaseWait),
                                             messageText(UpdaterTexts::MsgPleaseWait) }));

    // Completed.
    QCOMPARE(dlg.label_status->text(), QStringLiteral("Completed!"));
    // A range of 0 to 1 with the value 1 is a full bar. A failed run ends with the same range and
    // the value 0.
    QCOMPARE(dlg.progressBar->minimum(), 0);
    QCOMPARE(dlg.progressBar->maximum(), 1);
    QCOMPARE(dlg.progressBar->value(), 1);
    QCOMPARE(dlg.label_ver1_2->text(), QStringLiteral(": V1.00"));
    QCOMPARE(dlg.label_ver2_2->text(), QStringLiteral(": V1.04"));
    QCOMPARE(dlg.label_ver3_2->text(), QStringLiteral(": V1.10"));
    for (QLabel *value : { dlg.label_ver1_2, dlg.label_ver2_2, dlg.label_ver3_2 })
        QVERIFY(!value->isHidden());
    QVERIFY(dlg.pushButton_start->isEnabled());
    // The refusal boxes took the activation; the focus waits in the dialog for its return.
    QCOMPARE(dlg.focusWidget(), dlg.pushButton_start);
    QVERIFY(!dlg.isUpdating);
    QVERIFY(dlg.blinkTimer == nullptr);
    // The dialog's engine no longer holds the image data once the run is over.
    QVERIFY(dlg.flow->engine()->updateFile().data.areas.isEmpty());

    // The device really runs the new firmware.
    bool mainUpdated = false;
    for (const SimAreaVersion &a : sim.driver.versions())
        mainUpdated |= a.name == "MAIN" && a.version == "V1.04";
    QVERIFY(mainUpdated);

    // "Close" closes, and it no longer starts anything.
    const int entries = sim.driver.requestCount(eCmd_UpdateModeEntry);
    QTest::mouseClick(dlg.pushButton_start, Qt::LeftButton);
    QVERIFY(!dlg.isVisible());
    QTest::qWait(100);
    QCOMPARE(sim.driver.requestCount(eCmd_UpdateModeEntry), entries);
    QCOMPARE(answerer.boxes.size(), 2);
}

// An empty version stands for an area without usable content. Its row is put together as ": ",
// nothing, and " -> V1.04", which explains the two spaces in a row.
void tst_UpdaterDlg::deviceLeftInUpdateMode_data()
{
    QTest::addColumn<QString>("mainVersion");
    QTest::addColumn<QString>("mainRow");
    // Back after a power cut that found MAIN partly programmed, or left there before writing.
    QTest::newRow("MAIN partly programmed") << QString() << QStringLiteral(":  -> V1.04");
    QTest::newRow("nothing written yet") << QStringLiteral("V1.03") << QStringLiteral(": V1.03 -> V1.04");
}

void tst_UpdaterDlg::deviceLeftInUpdateMode()
{
    QFETCH(QString, mainVersion);
    QFETCH(QString, mainRow);
    SimConfig config = quickDevice();
    // The simulation is started from a given state instead of its usual one, with update mode on
    // from the beginning.
    SimState state;
    state.updateMode = true;
    state.areas = {{"BOOT", "V1.00"}, {"MAIN", mainVersion.toStdString()}, {"DICE", "V1.10"}};
    config.state = state;
    SimSession sim(config);
    // Makes sure the starting point is the intended one; without it the test could pass on an
    // ordinary device.
    QCOMPARE(sim.driver.mode(), SimDevice::Mode::Update);

    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->isEnabled(), kLong);
    QCOMPARE(dlg.label_ver2_2->text(), mainRow);
    QVERIFY(answerer.boxes.isEmpty());

    QTest::mouseClick(dlg.pushButton_start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.label_status->text() == QLatin1String("Completed!"), kLong);
    QCOMPARE(dlg.label_ver2_2->text(), QStringLiteral(": V1.04"));
    // Completion includes the restart, so the device has to be out of update mode and not merely
    // written.
    QCOMPARE(sim.driver.mode(), SimDevice::Mode::Normal);
    QVERIFY(answerer.boxes.isEmpty());
}

// A close request that was refused takes effect after all if the update ends while the refusal is
// still open.
void tst_UpdaterDlg::closeGoesAheadWhenUpdateEndsWhileRefused()
{
    SimSession sim(quickDevice());
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    // The user leaves the refusal open until the device has come back with its new firmware.
    answerer.mayAnswer = [&](const MessageBoxAnswerer::Box &box) {
        // Holds back the answer to the please-wait box as long as the dialog is updating. Other
        // boxes may be answered at once.
        return box.text != messageText(UpdaterTexts::MsgPleaseWait) || !dlg.isUpdating;
    };
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->isEnabled(), kLong);
    dlg.pushButton_start->click();
    // The blink timer appears when the first area is being written, so the close request below
    // falls into the time in which it is refused.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.blinkTimer != nullptr, kLong);
    // Posted, so that close() is called from the event loop, as it would be for a click on the
    // window's close button.
    QTimer::singleShot(0, &dlg, [&] { dlg.close(); });
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), kLong);
    QCOMPARE(answerer.texts(), QStringList{ messageText(UpdaterTexts::MsgPleaseWait) });
    QCOMPARE(dlg.label_status->text(), QStringLiteral("Completed!"));
}

// Watches a label's own show and hide events with the time they came.
class VisibilityLog : public QObject
{
public:
    // The clock starts with the log. A test that compares times has to take them from one and the
    // same log, as blinksEvery500ms() does with main.clock.
    explicit VisibilityLog(QWidget *watched) { watched->installEventFilter(this); clock.start(); }
    QList<QPair<qint64, bool>> changes;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            changes.append({ clock.elapsed(), event->type() == QEvent::Show });
        // Returning false lets the label handle the event as usual, so watching it changes
        // nothing.
        return false;
    }
};

// Measures the real blink timer from the show and hide events of the row, whereas wholeUpdate()
// calls the tick by hand.
void tst_UpdaterDlg::blinksEvery500ms()
{
    SimConfig config = quickDevice();
    // Slow sectors, so that the first area takes a few seconds.
    config.eraseMs = 150;
    config.programMs = 100;
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(true);
    makeQuick(dlg);
    VisibilityLog main(dlg.label_ver2_2);
    VisibilityLog boot(dlg.label_ver1_2);
    VisibilityLog sub(dlg.label_ver3_2);
    // -1 means not reached yet. The handlers below rely on it to tell the first area from the
    // second.
    qint64 firstArea = -1, secondArea = -1, firstAreaEnd = -1, checksum = -1;
    connect(dlg.flow->engine(), &CommandManager::commandRequest, this, [&](int id) {
        // The first meta data request sets firstArea and the next one sets secondArea. In between,
        // each other request moves firstAreaEnd forward, so in the end it holds the time of the
        // first area's last request.
        if (id == eCmd_MetaDataTransmit)
            (firstArea < 0 ? firstArea : secondArea) = main.clock.elapsed();
        else if (firstArea >= 0 && secondArea < 0)
            firstAreaEnd = main.clock.elapsed();
    });
    connect(dlg.flow->engine(), &CommandManager::commandDone, this, [&](bool error, int id) {
        if (!error && id == eCmd_ChecksumNotify)
            checksum = main.clock.elapsed();
    });
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(checksum >= 0, kLong);
    QVERIFY(firstArea >= 0 && secondArea > firstArea);
    // More than 2000 ms are needed to fit at least four ticks at 500 ms intervals. If this fails,
    // the sector times above are too short for the measurement.
    QVERIFY2(secondArea - firstArea > 2000, qPrintable(QString::number(secondArea - firstArea)));

    QList<qint64> ticks;
    // The row is visible when its area starts, so the first change has to be a hide, and from then
    // on the two must alternate.
    bool shown = true;
    for (const auto &change : main.changes) {
        // The dialog handles the second area's request before this test sees it, so the row
        // shown again there can be logged a millisecond before secondArea: end at the first
        // area's last request instead.
        if (change.first < firstArea || change.first >= firstAreaEnd)
            continue;
        QVERIFY(change.second != shown);
        shown = change.second;
        ticks << change.first;
    }
    QVERIFY2(ticks.size() >= 4, qPrintable(QString::number(ticks.size())));
    // The start of the area becomes the zero point, so the first gap is measured as well. Ticks at
    // 500, 1000 and 1500 ms after it give three gaps of 500.
    ticks.prepend(firstArea);
    for (int i = 1; i < ticks.size(); ++i) {
        const qint64 gap = ticks[i] - ticks[i - 1];
        // The range leaves room around 500 ms for a timer that fires slightly early and for an
        // event loop that is busy when it is due.
        QVERIFY2(gap >= 450 && gap <= 800, qPrintable(QString::number(gap)));
    }
    // Only the row being written blinks, and it stays shown once its checksum is accepted.
    QVERIFY(boot.changes.isEmpty() || std::all_of(boot.changes.begin(), boot.changes.end(),
                                                    [](const auto &c) { return c.second; }));
    // Show events are allowed because a label also gets one when its dialog is shown. A single
    // hide event would mean that the wrong row is blinking.
    QVERIFY(sub.changes.isEmpty() || std::all_of(sub.changes.begin(), sub.changes.end(),
                                                  [](const auto &c) { return c.second; }));
    QVERIFY(!dlg.label_ver2_2->isHidden());
    QVERIFY(dlg.blinkTimer == nullptr);
    // Closing while the dialog still counts as updating would be refused with a box, so the run
    // has to finish first.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->text() == QLatin1String("Close"), kLong);
    dlg.close();
}

// The auto-start switch starts exactly one update, after a short pause in which the found versions
// can be seen.
void tst_UpdaterDlg::autoStartOnce()
{
    SimSession sim(quickDevice());
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(true);
    makeQuick(dlg);
    QElapsedTimer clock;
    qint64 rowsShownAt = -1;
    qint64 startedAt = -1;
    int starts = 0;
    // The versions are read again in update mode. The check on the current task restricts this
    // handler to the result of the identification.
    connect(dlg.flow->engine(), &CommandManager::commandDone, this, [&](bool error, int id) {
        if (error || id != eCmd_VersionNumber || dlg.flow->engine()->currentTask() != eTask_Identify)
            return;
        rowsShownAt = clock.elapsed();
        QCOMPARE(dlg.label_ver2_2->text(), QStringLiteral(": V1.03 -> V1.04"));
        // The flag was used up: a second identification result starts nothing more.
        QVERIFY(!dlg.autoStart);
        // Enters the identified stage a second time by hand. Since the flag is already cleared,
        // the count of starts must still end up at 1.
        dlg.slotStageEntered(UpdateFlow::Stage::Identified);
    });
    connect(dlg.flow->engine(), &CommandManager::commandRequest, this, [&](int id) {
        if (id == eCmd_UpdateModeEntry) {
            ++starts;
            if (startedAt < 0)
                startedAt = clock.elapsed();
        }
    });
    clock.start();
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.label_status->text() == QLatin1String("Completed!"), kLong);
    QVERIFY(rowsShownAt >= 0);
    QVERIFY(startedAt >= 0);
    // The two limits enclose the pause between showing the versions and starting: the start must
    // not follow at once, nor leave the user waiting for seconds.
    QVERIFY2(startedAt - rowsShownAt >= 180, qPrintable(QString::number(startedAt - rowsShownAt)));
    QVERIFY2(startedAt - rowsShownAt < 2000, qPrintable(QString::number(startedAt - rowsShownAt)));
    QCOMPARE(starts, 1);
    // Counted at the driver as well, so both the engine's own report and the request that arrived
    // have to agree on a single start.
    QCOMPARE(sim.driver.requestCount(eCmd_UpdateModeEntry), 1);
    QVERIFY(answerer.boxes.isEmpty());
    // Without a click, the button that now reads "Close" waits for the user.
    QVERIFY(dlg.isVisible());
    dlg.pushButton_start->click();
    QVERIFY(!dlg.isVisible());
}

// The dialog writes whatever version differs, an older one as well, without asking.
void tst_UpdaterDlg::olderFirmwareIsWritten()
{
    SimConfig config = quickDevice();
    // Newer than the V1.04 in the image, so this run is a downgrade. That no box appears shows
    // that the dialog does not ask about it.
    QVERIFY(config.setAreaVersion(QStringLiteral("MAIN=V1.05")));
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(true);
    makeQuick(dlg);
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.label_status->text() == QLatin1String("Completed!"), kLong);
    QCOMPARE(sim.driver.requestCount(eCmd_UpdateModeEntry), 1);
    QVERIFY(answerer.boxes.isEmpty());
    dlg.pushButton_start->click();
}

void tst_UpdaterDlg::failed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("failedCommand");
    QTest::addColumn<bool>("duringUpdate");

    // In a fault the first number is the command: 1 is the version request, 5 the meta data, 7 a
    // data block, 8 the area status and 10 the checksum. A closing 3, as in "status:7:20:3",
    // repeats the fault three times. This row fails before any update, so its dialog is built
    // without auto-start.
    QTest::newRow("version request in identification") << "status:1:1" << int(eCmd_VersionNumber) << false;
    QTest::newRow("block refused three times") << "status:7:20:3" << int(eCmd_UpdateDataTransmit) << true;
    QTest::newRow("meta data unanswered") << "drop:5:1" << int(eCmd_MetaDataTransmit) << true;
    QTest::newRow("area status failed three times") << "status:8:2:3" << int(eCmd_UpdateAreaStatus) << true;
    QTest::newRow("checksum refused") << "status:10:1" << int(eCmd_ChecksumNotify) << true;
    QTest::newRow("device gone midway") << "vanish:7:40" << int(eCmd_UpdateDataTransmit) << true;
    QTest::newRow("device not back after restart") << "noreturn:2" << int(eCmd_PortSearch) << true;
}

void tst_UpdaterDlg::failed()
{
    QFETCH(QString, fault);
    QFETCH(int, failedCommand);
    QFETCH(bool, duringUpdate);

    SimConfig config = quickDevice();
    QVERIFY(config.addFault(fault));
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(duringUpdate);
    makeQuick(dlg);
    QList<Snapshot> snaps;
    record(dlg, &snaps);
    QString rowsAtMessage[3];
    QString statusAtMessage;
    // -2 is a value the bar is never given in these tests, so a box that did not open cannot look
    // like a correct reading.
    int minimumAtMessage = -2, maximumAtMessage = -2, valueAtMessage = -2;
    bool blinkingAtMessage = true;
    // The display is read while the message is open, because the dialog has to be tidied up before
    // the user sees the message and not just when it closes.
    answerer.onBox = [&](QMessageBox *) {
        for (int r = 0; r < 3; ++r)
            rowsAtMessage[r] = dlg.valueLabel(r)->text();
        statusAtMessage = dlg.label_status->text();
        minimumAtMessage = dlg.progressBar->minimum();
        maximumAtMessage = dlg.progressBar->maximum();
        valueAtMessage = dlg.progressBar->value();
        blinkingAtMessage = dlg.blinkTimer != nullptr;
    };
    // Another window of the application goes as well.
    QWidget other;
    other.show();
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), kLong);
    // A failed run takes the application's other open windows with it, not only the dialog.
    QVERIFY(!other.isVisible());

    QCOMPARE(answerer.texts(), QStringList{ messageText(UpdaterTexts::MsgUpdateFailed) });
    QCOMPARE(answerer.boxes[0].icon, QMessageBox::Warning);
    QVERIFY(!dlg.isUpdating);
    QVERIFY(statusAtMessage.isEmpty());
    // Range 0 to 1 with the value 0: the bar is empty and stands still, so neither progress nor
    // the busy indicator remains behind the message.
    QCOMPARE(minimumAtMessage, 0);
    QCOMPARE(maximumAtMessage, 1);
    QCOMPARE(valueAtMessage, 0);
    QVERIFY(!blinkingAtMessage);
    for (const QString &row : rowsAtMessage) {
        QVERIFY2(!row.contains(QLatin1String(" updating...")), qPrintable(row));
        QVERIFY2(!row.contains(QLatin1String(" updated.")), qPrintable(row));
    }
    // A failure can arrive while the blinking row is hidden, so the row has to be shown again when
    // blinking stops.
    for (QLabel *value : { dlg.label_ver1_2, dlg.label_ver2_2, dlg.label_ver3_2 })
        QVERIFY(!value->isHidden());

    QVERIFY(!snaps.isEmpty());
    // The failed command is the last thing the engine reports: no further request follows it,
    // neither for the next area nor for a restart.
    const Snapshot &last = snaps.last();
    QCOMPARE(last.event, QStringLiteral("done"));
    QCOMPARE(last.id, failedCommand);
    QVERIFY(last.error);

    if (failedCommand == eCmd_VersionNumber) {
        // The rows are cleared; the first value label stays shown with no text.
        for (const QString &row : rowsAtMessage)
            QVERIFY(row.isEmpty());
        QVERIFY(dlg.label_ver1->text().isEmpty());
    } else {
        // The versions found earlier stay, while the suffix for the area in progress is dropped.
        QCOMPARE(rowsAtMessage[1], QStringLiteral(": V1.03 -> V1.04"));
    }
}

void tst_UpdaterDlg::handleUpdateErrorResult_data()
{
    QTest::addColumn<bool>("withResult");
    QTest::newRow("null result") << false;
    QTest::newRow("result asking for a retry") << true;
}

void tst_UpdaterDlg::handleUpdateErrorResult()
{
    QFETCH(bool, withResult);
    SimSession sim(quickDevice());
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(false);
    makeQuick(dlg);
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->isEnabled(), kLong);
    // The receiver of the signal can write its decision through the pointer. Starting at 1 makes
    // it visible whether the dialog wrote to it.
    int result = 1;
    // Emitted by hand to reach the error handling without a fault in the device. The handlers run
    // within the emit, so the result and the closed dialog can be checked right after it.
    emit dlg.flow->engine()->commandDone(true, eCmd_UpdateAreaSetting, withResult ? &result : nullptr);
    // With the pointer passed, the dialog turns the 1 into 0 and so declines the retry. With null
    // there is nothing to write to, and the local keeps its 1.
    QCOMPARE(result, withResult ? 0 : 1);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(answerer.texts(), QStringList{ messageText(UpdaterTexts::MsgUpdateFailed) });
}

void tst_UpdaterDlg::signalWhileWritingWaitsForTheRun_data()
{
    QTest::addColumn<int>("signalAt");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("at the update-mode entry") << int(eCmd_UpdateModeEntry) << QString() << int(SIGTERM);
    QTest::newRow("in the transfer") << int(eCmd_MetaDataTransmit) << QString() << int(SIGINT);
    // The fault strikes after the signal, so this row covers a run that fails while the request to
    // stop is pending.
    QTest::newRow("in the transfer, which then fails")
        << int(eCmd_MetaDataTransmit) << QStringLiteral("status:7:100:3") << int(SIGHUP);
}

// A signal while the device is written asks to wait, and every stage keeps the request on the
// status line until the writing has ended; the run goes on and then ends the dialog without a box.
void tst_UpdaterDlg::signalWhileWritingWaitsForTheRun()
{
    QFETCH(int, signalAt);
    QFETCH(QString, fault);
    QFETCH(int, signalNumber);
    SimConfig config = quickDevice();
    if (!fault.isEmpty())
        QVERIFY(config.addFault(fault));
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    UpdaterDlg dlg(true);
    makeQuick(dlg);
    QList<Snapshot> snaps;
    record(dlg, &snaps);
    qsizetype snapsAtSignal = -1;
    QString statusAfterSignal;
    bool shownAfterSignal = false;
    connect(dlg.flow->engine(), &CommandManager::commandRequest, this, [&](int id) {
        // The meta data request comes once per area, and the second condition makes the signal go
        // out for the first one only.
        if (id != signalAt || snapsAtSignal >= 0)
            return;
        // record() was connected earlier, so the snapshot of this very request is already in the
        // list. The size is therefore the index of the first snapshot taken after the signal.
        snapsAtSignal = snaps.size();
        QTimer::singleShot(0, &dlg, [&] {
            // Called directly instead of raising a real signal, which keeps the moment exact and
            // leaves the test process alone.
            dlg.stopBySignal(signalNumber);
            statusAfterSignal = dlg.label_status->text();
            shownAfterSignal = dlg.isVisible() && dlg.isUpdating;
        });
    });
    dlg.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), kLong);

    QVERIFY(snapsAtSignal >= 0);
    QVERIFY(shownAfterSignal);
    QCOMPARE(statusAfterSignal, messageText(UpdaterTexts::MsgPleaseWait));
    QCOMPARE(dlg.stopSignal(), signalNumber);
    QVERIFY(answerer.boxes.isEmpty());
    // Held through the stages until the restart request, or until the failure cleared it.
    qsizetype end = snapsAtSignal;
    for (; end < snaps.size(); ++end) {
        const Snapshot &s = snaps.at(end);
        if (s.event == QLatin1String("request") && s.id == eCmd_Restart) {
            QCOMPARE(s.status, QStringLiteral("Rebooting..."));
            break;
        }
        if (s.error) {
            QVERIFY(s.status.isEmpty());
            break;
        }
        // Stage texts such as "Executing..." must not replace the request to wait during this
        // stretch.
        QCOMPARE(s.status, messageText(UpdaterTexts::MsgPleaseWait));
    }
    // The loop has to end through one of its breaks, and at least one snapshot before that has to
    // have shown the waiting text. Otherwise the checks inside it would prove nothing.
    QVERIFY(end > snapsAtSignal && end < snaps.size());

    const bool completed = fault.isEmpty();
    QCOMPARE(dlg.label_status->text(), completed ? QStringLiteral("Completed!") : QString());
    // A failed transfer leaves the device in update mode, the state from which
    // deviceLeftInUpdateMode() takes up the work again.
    QCOMPARE(sim.driver.mode(), completed ? SimDevice::Mode::Normal : SimDevice::Mode::Update);
    bool mainUpdated = false;
    for (const SimAreaVersion &a : sim.driver.versions())
        mainUpdated |= a.name == "MAIN" && a.version == "V1.04";
    QCOMPARE(mainUpdated, completed);
}

namespace {

// The points in a dialog's life at which a signal may end it at once. They are passed through the
// test table as int and cast back in the switch.
enum class Moment { Identifying, Ready, Rebooting, Completed, BoxOpen };

} // namespace

void tst_UpdaterDlg::signalOutsideWritingClosesAtOnce_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("identifying") << int(Moment::Identifying) << int(SIGINT);
    QTest::newRow("ready") << int(Moment::Ready) << int(SIGTERM);
    QTest::newRow("rebooting, still updating") << int(Moment::Rebooting) << int(SIGHUP);
    QTest::newRow("completed, left open") << int(Moment::Completed) << int(SIGTERM);
    QTest::newRow("a box nobody answers") << int(Moment::BoxOpen) << int(SIGTERM);
}

// Before and after the writing nothing is refused: the dialog goes at once, with any box it has open.
void tst_UpdaterDlg::signalOutsideWritingClosesAtOnce()
{
    QFETCH(int, moment);
    QFETCH(int, signalNumber);
    SimConfig config = quickDevice();
    // The dropped answer holds the dialog in its identification. For the open box, a device that
    // is already up to date brings up the message without any update.
    if (moment == int(Moment::Identifying))
        QVERIFY(config.addFault(QStringLiteral("drop:1:1")));
    if (moment == int(Moment::BoxOpen))
        QVERIFY(config.setAreaVersion(QStringLiteral("MAIN=V1.04")));
    SimSession sim(config);
    MessageBoxAnswerer answerer;
    // No box is ever answered here, so a dialog that closes can only have been closed by the
    // signal.
    answerer.mayAnswer = [](const MessageBoxAnswerer::Box &) { return false; };
    // Just these two moments lie behind an update, so only they need the automatic start.
    UpdaterDlg dlg(moment == int(Moment::Rebooting) || moment == int(Moment::Completed));
    makeQuick(dlg);
    bool closedAtOnce = false;
    // Visibility is read directly after the call, with no event loop in between, which is what "at
    // once" means here.
    const auto stop = [&] {
        dlg.stopBySignal(signalNumber);
        closedAtOnce = !dlg.isVisible();
    };
    if (moment == int(Moment::Rebooting)) {
        // At the restart request the dialog still counts as updating, but the writing is over, so
        // a signal no longer has to wait.
        connect(dlg.flow->engine(), &CommandManager::commandRequest, this, [&](int id) {
            if (id == eCmd_Restart)
                QTimer::singleShot(0, &dlg, stop);
        });
    }
    // The box runs a loop of its own: the signal comes from inside it.
    answerer.onBox = [&](QMessageBox *) { QTimer::singleShot(0, &dlg, stop); };
    dlg.show();
    switch (Moment(moment)) {
    case Moment::Identifying:
        QTRY_VERIFY_WITH_TIMEOUT(sim.driver.requestCount(eCmd_VersionNumber) == 1, kLong);
        stop();
        break;
    case Moment::Ready:
        QTRY_VERIFY_WITH_TIMEOUT(dlg.pushButton_start->isEnabled(), kLong);
        stop();
        break;
    case Moment::Completed:
        QTRY_VERIFY_WITH_TIMEOUT(dlg.label_status->text() == QLatin1String("Completed!"), kLong);
        stop();
        break;
    // In these two cases stop() is triggered from inside the run, by the restart request or by the
    // open box, so there is only the closing to wait for.
    case Moment::Rebooting:
    case Moment::BoxOpen:
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), kLong);
        break;
    }
    QVERIFY(closedAtOnce);
    QCOMPARE(dlg.stopSignal(), signalNumber);
    // The box is recorded when it opens, even though nobody answers it. At the other moments none
    // may appear.
    QCOMPARE(answerer.boxes.size(), moment == int(Moment::BoxOpen) ? 1 : 0);
    // The box has to be gone together with the dialog; one left behind would still block the rest
    // of the application.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(tst_UpdaterDlg)
#include "tst_updaterdlg.moc"
