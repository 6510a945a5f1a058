/*
 * Shows a firmware update as a modal dialog and leaves the work to an UpdateFlow. A timer starts
 * the flow once the dialog's loop runs; from then on its stage, progress and end signals drive the
 * status text, the version rows, the bar and the closing of the dialog. Three members steer how it
 * ends: isUpdating makes closeEvent() and reject() refuse, stopSignalNumber remembers a signal
 * that came while the flash was written, and quitWhenDone sends final messages to standard error
 * instead of a box. Code that closes the dialog by itself must clear isUpdating first.
 */
#include "updaterdlg.h"

#include "app/updatertexts.h"


#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

using namespace UpdaterTexts;

namespace {

// The two tables run in parallel, and their index is also the grid row and the argument of
// nameLabel() and valueLabel(). The area the device calls dice is thus shown as Sub in row 2.
constexpr int kRowCount = 3;
constexpr const char *kRowKeys[kRowCount] = { "boot", "main", "dice" };
constexpr const char *kRowNames[kRowCount] = { "Boot", "Main", "Sub" };

// The first row whose key is the area's name ignoring case; -1 for none.
int rowOf(const QString &areaName)
{
    for (int r = 0; r < kRowCount; ++r) {
        if (areaName.compare(QLatin1String(kRowKeys[r]), Qt::CaseInsensitive) == 0)
            return r;
    }
    return -1;
}

// Splits the notice into two paragraphs at its first full stop. For "A. B" the stop is at 1 and
// next moves from 2 to 3, which gives "A.", an empty line and "B". A notice without a stop is left
// whole.
QString aboutText()
{
    QString notice = QString::fromUtf8(kCopyright);
    const int stop = notice.indexOf(QLatin1Char('.'));
    if (stop >= 0) {
        // The break takes the place of the blank after the stop, so the next paragraph starts flush.
        int next = stop + 1;
        while (next < notice.size() && notice.at(next) == QLatin1Char(' '))
            ++next;
        notice = notice.left(stop + 1) + QStringLiteral("\n\n") + notice.mid(next);
    }
    return QLatin1String(kAppTitle) + QStringLiteral(" Version ") + QLatin1String(kProgramVersion)
            + QStringLiteral("\n\n") + notice;
}

} // namespace

UpdaterDlg::UpdaterDlg(bool autoStart)
    : QDialog(nullptr)
    , autoStart(autoStart)
    , imagePath(QString::fromLatin1(kFirmwareResource))
{
    // No separate class icon on Linux: window managers and task bars show the window icon.
    setWindowIcon(QIcon(QString::fromLatin1(kIconResource)));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Creates the widgets, so it must come before the fonts, connections and label calls below,
    // which use them.
    setupUi();
    setWindowTitle(QString::fromLatin1(kAppTitle));

    // One bold copy of the first value label's font serves all three value labels.
    QFont font = label_ver1_2->font();
    font.setWeight(QFont::Bold);
    label_ver1_2->setFont(font);
    label_ver2_2->setFont(font);
    label_ver3_2->setFont(font);

    flow = new UpdateFlow(UpdateFlow::Mode::Update, this);
    flow->setTraceOutcomes(true);
    // The dialog has always written whatever version differs, older or newer.
    flow->setAllowOlder(true);

    connect(flow, &UpdateFlow::ended, this, &UpdaterDlg::slotEnded);
    connect(pushButton_start, &QPushButton::clicked, this, &UpdaterDlg::slotStartBtnClicked);
    connect(flow, &UpdateFlow::progressChanged, this, &UpdaterDlg::slotProgressChanged);
    connect(flow, &UpdateFlow::stageEntered, this, &UpdaterDlg::slotStageEntered);
    // Said where a person who started the dialog from a terminal reads it; the run goes on.
    connect(flow, &UpdateFlow::lockUnavailable, this, [](const QString &problem) {
        std::fprintf(stderr, "%s\n", qPrintable(lockWarning(problem)));
    });
    connect(aboutButton, &QPushButton::clicked, this, &UpdaterDlg::slotAboutBtnClicked);

    // The name labels stay hidden until updateVersionRows() finds their area among those the
    // device reports. The value labels need no hiding, as they are still empty.
    label_ver1->hide();
    label_ver2->hide();
    label_ver3->hide();
    // Enabled again at the Identified stage, when there is an update to start.
    pushButton_start->setEnabled(false);
    label_status->setText(QString());
    progressBar->setValue(0);

    // Only once the modal loop runs, so that the first messages have a loop to show in.
    QTimer::singleShot(1, this, &UpdaterDlg::slotStartTask);
}

UpdaterDlg::~UpdaterDlg()
{
    // The engine's workers and port go before any widget they report to.
    delete flow;
    // The flow is also a child of the dialog. Deleting it above took it out of the child list, so
    // the base destructor does not delete it again.
    flow = nullptr;
}

void UpdaterDlg::setUpdateRecord(UpdateRecord *record)
{
    flow->setUpdateRecord(record);
}

void UpdaterDlg::setDeviceLock(DeviceLock *lock)
{
    flow->setDeviceLock(lock);
}

void UpdaterDlg::setQuitWhenDone(bool quit)
{
    quitWhenDone = quit;
}

// Takes effect only before the modal loop runs slotStartTask(), which hands the path to the flow.
void UpdaterDlg::setImagePath(const QString &path)
{
    imagePath = path;
}

void UpdaterDlg::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("UpdaterDlg"));
    setWindowModality(Qt::ApplicationModal);
    resize(390, 208);

    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    // One policy object can serve several widgets because setSizePolicy() copies it; only the
    // height-for-width flag is set anew from the widget at hand.
    QSizePolicy preferredFixed(QSizePolicy::Preferred, QSizePolicy::Fixed);
    preferredFixed.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    label->setSizePolicy(preferredFixed);
    horizontalLayout_2->addWidget(label);
    horizontalSpacer = new QSpacerItem(68, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);
    aboutButton = new QPushButton(this);
    aboutButton->setObjectName(QStringLiteral("aboutButton"));
    QSizePolicy fixedFixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixedFixed.setHeightForWidth(aboutButton->sizePolicy().hasHeightForWidth());
    aboutButton->setSizePolicy(fixedFixed);
    horizontalLayout_2->addWidget(aboutButton);
    verticalLayout->addLayout(horizontalLayout_2);

    gridLayout = new QGridLayout();
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
    gridLayout->addItem(horizontalSpacer_2, 0, 0);
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
    gridLayout->addItem(horizontalSpacer_3, 1, 0);
    horizontalSpacer_4 = new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
    gridLayout->addItem(horizontalSpacer_4, 2, 0);

    QSizePolicy nameLabelPolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    QSizePolicy valueLabelPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Creates the two labels of one version row and stores them through the pointers in the
    // members passed. Column 0 holds a fixed spacer that indents the row, column 1 the name and
    // column 2 the value, which takes the spare width.
    const auto addRow = [&](QLabel **nameLabel, const char *nameObject, QLabel **valueLabel, const char *valueObject,
                            int row) {
        *nameLabel = new QLabel(this);
        (*nameLabel)->setObjectName(QLatin1String(nameObject));
        nameLabelPolicy.setHeightForWidth((*nameLabel)->sizePolicy().hasHeightForWidth());
        (*nameLabel)->setSizePolicy(nameLabelPolicy);
        gridLayout->addWidget(*nameLabel, row, 1);
        *valueLabel = new QLabel(this);
        (*valueLabel)->setObjectName(QLatin1String(valueObject));
        valueLabelPolicy.setHeightForWidth((*valueLabel)->sizePolicy().hasHeightForWidth());
        (*valueLabel)->setSizePolicy(valueLabelPolicy);
        gridLayout->addWidget(*valueLabel, row, 2);
    };
    addRow(&label_ver1, "label_ver1", &label_ver1_2, "label_ver1_2", 0);
    addRow(&label_ver2, "label_ver2", &label_ver2_2, "label_ver2_2", 1);
    addRow(&label_ver3, "label_ver3", &label_ver3_2, "label_ver3_2", 2);
    verticalLayout->addLayout(gridLayout);

    formLayout_2 = new QFormLayout();
    formLayout_2->setObjectName(QStringLiteral("formLayout_2"));
    formLayout_2->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    label_5 = new QLabel(this);
    label_5->setObjectName(QStringLiteral("label_5"));
    formLayout_2->setWidget(0, QFormLayout::LabelRole, label_5);
    label_status = new QLabel(this);
    label_status->setObjectName(QStringLiteral("label_status"));
    label_status->setFrameShape(QFrame::Panel);
    label_status->setFrameShadow(QFrame::Sunken);
    label_status->setLineWidth(2);
    label_status->setMidLineWidth(0);
    formLayout_2->setWidget(0, QFormLayout::FieldRole, label_status);
    horizontalSpacer_5 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    // Fills the label cell of the second row, so that the progress bar stands under the status
    // field.
    formLayout_2->setItem(1, QFormLayout::LabelRole, horizontalSpacer_5);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    formLayout_2->setWidget(1, QFormLayout::FieldRole, progressBar);
    verticalLayout->addLayout(formLayout_2);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalSpacer_6 = new QSpacerItem(118, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer_6);
    pushButton_start = new QPushButton(this);
    pushButton_start->setObjectName(QStringLiteral("pushButton_start"));
    fixedFixed.setHeightForWidth(pushButton_start->sizePolicy().hasHeightForWidth());
    pushButton_start->setSizePolicy(fixedFixed);
    horizontalLayout->addWidget(pushButton_start);
    verticalLayout->addLayout(horizontalLayout);

    // Without this the focus would follow the order of creation, with the About button before
    // Start.
    QWidget::setTabOrder(pushButton_start, aboutButton);

    // Comes last because it sets texts on widgets from every part of the layout.
    retranslateUi();
}

// Besides setting the fixed texts it empties the version values and the status, so a call during a
// run would wipe what is shown.
void UpdaterDlg::retranslateUi()
{
    label->setText(tr("Firmware Version"));
    aboutButton->setText(tr("About..."));
    label_ver1->setText(tr("Boot"));
    label_ver1_2->setText(QString());
    label_ver2->setText(tr("Main"));
    label_ver2_2->setText(QString());
    label_ver3->setText(tr("Sub"));
    label_ver3_2->setText(QString());
    label_5->setText(tr("Status"));
    label_status->setText(QString());
    progressBar->setFormat(QString());
    pushButton_start->setText(tr("Start"));
}

// The row is not checked: it must be 0 to 2, so callers drop the -1 of rowOf() first.
QLabel *UpdaterDlg::nameLabel(int row) const
{
    QLabel *const labels[kRowCount] = { label_ver1, label_ver2, label_ver3 };
    return labels[row];
}

QLabel *UpdaterDlg::valueLabel(int row) const
{
    QLabel *const labels[kRowCount] = { label_ver1_2, label_ver2_2, label_ver3_2 };
    return labels[row];
}

void UpdaterDlg::showMessage(int index, const char *detail)
{
    QMessageBox box(QMessageBox::Warning, tr(kAppTitle), QString::fromLatin1(kMessages[index]), QMessageBox::Ok, this);
    if (detail)
        box.setInformativeText(QString::fromLatin1(detail));
    // Runs a loop of its own until the box is closed. The flow's signals and stop signals still
    // arrive meanwhile, so callers must read members such as isUpdating again afterwards.
    box.exec();
}

// For the message that ends a run. The box waits for an answer, while the way through standard
// error returns at once, so that the caller goes straight on to close the dialog.
void UpdaterDlg::showFinalMessage(int index, const char *detail)
{
    // After a stop signal nobody is expected to answer a box either.
    if (!quitWhenDone && !stopSignalNumber) {
        showMessage(index, detail);
        return;
    }
    std::fprintf(stderr, "%s\n", kMessages[index]);
    if (detail)
        std::fprintf(stderr, "%s\n", detail);
}

void UpdaterDlg::setStatus(const char *text)
{
    // A refused signal's request to wait stays until the writing has ended.
    if (flow->isWriting() && stopSignalNumber)
        return;
    label_status->setText(QString::fromLatin1(text));
}

void UpdaterDlg::stopBySignal(int signalNumber)
{
    // Recorded even when the stop is put off: slotEnded() and showFinalMessage() look at it later,
    // and runUpdater() exits with 128 plus the dialog's stop signal, 143 for signal 15.
    stopSignalNumber = signalNumber;
    // Stopping now would leave the flash half-written: the run goes on, and ends the dialog.
    if (flow->isWriting()) {
        // Written to the label directly, because setStatus() drops texts while the flow writes and
        // a signal is recorded.
        label_status->setText(QString::fromLatin1(kMessages[MsgPleaseWait]));
        return;
    }
    closeForSignal();
}

// With isUpdating still set, closeEvent() would put up the wait message and might refuse. Closing
// all windows also ends an open message box, whose loop would otherwise hold up the dialog's.
void UpdaterDlg::closeForSignal()
{
    // Nothing is being written; a box left open would keep the dialog from ending.
    isUpdating = false;
    QApplication::closeAllWindows();
}

void UpdaterDlg::slotStartTask()
{
    flow->start(imagePath);
}

// Reached by the button and by the auto-start timer. From here on closing is refused until an end
// of the run clears isUpdating.
void UpdaterDlg::slotStartBtnClicked()
{
    flow->startUpdate();
    pushButton_start->setEnabled(false);
    isUpdating = true;
}

void UpdaterDlg::slotProgressChanged(int value)
{
    progressBar->setValue(value);
}

void UpdaterDlg::slotStageEntered(UpdateFlow::Stage stage)
{
    switch (stage) {
    case UpdateFlow::Stage::Identified:
        showVersionsRead();
        if (autoStart) {
            QTimer::singleShot(200, this, &UpdaterDlg::slotStartBtnClicked);
            // Cleared so that a second identification enables the button instead of starting
            // another update.
            autoStart = false;
            return;
        }
        pushButton_start->setEnabled(true);
        pushButton_start->setFocus(Qt::OtherFocusReason);
        break;
    case UpdateFlow::Stage::Starting:
        setStatus(kMessages[MsgStarting]);
        // A range of 0 to 0 makes Qt show a busy bar without a position, as nothing can be
        // measured yet.
        progressBar->setRange(0, 0);
        break;
    case UpdateFlow::Stage::UpdateMode:
        showVersionsRead();
        break;
    case UpdateFlow::Stage::Writing:
        // A maximum of 0 means the bar is still busy, or empty as showVersionsRead() leaves it.
        // The real range is therefore set for the first area written, and later areas keep the
        // value reached so far.
        if (progressBar->maximum() == 0) {
            progressBar->setRange(0, flow->progressTotal());
            progressBar->setValue(0);
        }
        setStatus(kMessages[MsgExecuting]);
        // currentArea() counts from 1 and updateVersionRows() from 0. During the first area this
        // passes 0, which marks ordinal 0 as updating; the Written stage passes 1, so ordinal 0 is
        // then below current and marked as updated.
        updateVersionRows(flow->currentArea() - 1);
        startBlink();
        break;
    case UpdateFlow::Stage::Written:
        setStatus(kMessages[MsgUpdateCompleted]);
        stopBlink();
        updateVersionRows(flow->currentArea());
        break;
    case UpdateFlow::Stage::Restarting:
        setStatus(kMessages[MsgRebooting]);
        progressBar->setRange(0, 0);
        break;
    default:
        break;
    }
}

void UpdaterDlg::slotEnded(UpdateFlow::Outcome outcome)
{
    // Shared by every dialog: a second identification result must not open a second box.
    static bool latestFirmwareShown = false;

    switch (outcome) {
    case UpdateFlow::Outcome::Completed:
        setStatus(kMessages[MsgCompleted]);
        // Replaces the busy range of the restart with a full bar, 1 of 1.
        progressBar->setRange(0, 1);
        progressBar->setValue(1);
        // Must precede the closing below, which closeEvent() would otherwise refuse.
        isUpdating = false;
        pushButton_start->setText(QStringLiteral("Close"));
        // Takes the start slot off the button before close() is connected; otherwise a click on
        // Close would start an update as well.
        disconnect(pushButton_start, &QPushButton::clicked, this, nullptr);
        connect(pushButton_start, &QPushButton::clicked, this, &QWidget::close);
        refreshVersionRows(false);
        // Tested before quitWhenDone because closeForSignal() also closes a wait message that may
        // still be open, which close() would not.
        if (stopSignalNumber) {
            closeForSignal();
            return;
        }
        if (quitWhenDone) {
            close();
            return;
        }
        pushButton_start->setEnabled(true);
        pushButton_start->setFocus(Qt::OtherFocusReason);
        return;
    case UpdateFlow::Outcome::UpToDate:
        showVersionsRead();
        // The box below runs its own loop, in which this outcome can arrive again. The second call
        // has then refreshed the rows and returns here, leaving the closing to the first.
        if (latestFirmwareShown)
            return;
        latestFirmwareShown = true;
        showFinalMessage(MsgLatestInstalled);
        latestFirmwareShown = false;
        isUpdating = false;
        close();
        return;
    case UpdateFlow::Outcome::NoDriver:
    case UpdateFlow::Outcome::NoDevice:
    // The braces give cause a scope of its own; without them the later case labels would jump over
    // its initialisation, which C++ forbids.
    case UpdateFlow::Outcome::CannotOpen: {
        // Not detected, with why when the device was found but not opened.
        const QByteArray cause =
                portFailureCause(flow->openFailure(), flow->lockHolderText(), flow->lockHolderFile()).toLatin1();
        if (outcome == UpdateFlow::Outcome::NoDriver)
            showFinalMessage(MsgInstallDriver);
        else
            showFinalMessage(MsgNotDetected, cause.isEmpty() ? nullptr : cause.constData());
        isUpdating = false;
        close();
        return;
    }
    case UpdateFlow::Outcome::CorruptImage:
        // The byte array behind constData() is a temporary that lasts until the whole call has
        // returned, so the pointer holds while the message is shown.
        showFinalMessage(MsgDataCorrupted, flow->imageProblem().toLatin1().constData());
        close();
        return;
    case UpdateFlow::Outcome::VersionsUnread:
    case UpdateFlow::Outcome::Failed:
        if (outcome == UpdateFlow::Outcome::VersionsUnread)
            refreshVersionRows(true);
        handleUpdateError();
        return;
    default:
        // The dialog never reads the versions alone nor stops the flow.
        return;
    }
}

// Puts the display in order before the message, which may wait for an answer: the blinking value
// is shown again, the progress marks go and the bar is emptied. isUpdating is cleared just before
// the windows close, or closeEvent() would refuse.
void UpdaterDlg::handleUpdateError()
{
    stopBlink();
    removeProgressSuffixes();
    setStatus("");
    progressBar->setRange(0, 1);
    progressBar->setValue(0);
    const QByteArray cause = flow->failureCause().toLatin1();
    showFinalMessage(MsgUpdateFailed, cause.isEmpty() ? nullptr : cause.constData());
    isUpdating = false;
    QApplication::closeAllWindows();
}

// Rewrites the rows from the image's areas and the versions the device reports. current is the
// ordinal of the area being written, counted over the reported areas that the image also holds; -1
// marks none. A selected area reported as 1.03 with 1.04 in the image reads ": 1.03 -> 1.04",
// followed by the updating mark when current equals its ordinal and the updated mark when current
// is higher.
void UpdaterDlg::updateVersionRows(int current)
{
    QString imageVersion[kRowCount];
    bool selected[kRowCount] = {};
    for (const UpdateFlow::ImageArea &area : flow->imageAreas()) {
        const int r = rowOf(area.name);
        if (r < 0)
            continue;
        imageVersion[r] = area.version;
        selected[r] = area.selected;
    }

    int ordinal = 0;
    // Taken as one copy under the engine's lock, so the receive worker cannot change it midway.
    const QList<DeviceAreaVersion> versions = flow->deviceVersions();
    for (const DeviceAreaVersion &entry : versions) {
        const int r = rowOf(entry.name);
        if (r < 0)
            continue;
        nameLabel(r)->setText(QLatin1String(kRowNames[r]));
        QString text = QStringLiteral(": ") + entry.version;
        if (!imageVersion[r].isEmpty()) {
            if (selected[r]) {
                text += QStringLiteral(" -> ") + imageVersion[r];
                if (current == ordinal)
                    text += QLatin1String(kMessages[MsgUpdating]);
                else if (current > ordinal)
                    text += QLatin1String(kMessages[MsgUpdated]);
            }
            // Areas that are not selected count too. With boot, main and dice in that order and
            // only main selected, main still has ordinal 1.
            ++ordinal;
        }
        valueLabel(r)->setText(text);
        // Only the name label is shown. The value label's visibility is left to blink(), which may
        // have it hidden at this moment.
        nameLabel(r)->show();
    }
}

// Empties the rows first, so an area the device no longer reports does not keep an old version. On
// an error the first value label carries the message alone, with no name beside it.
void UpdaterDlg::refreshVersionRows(bool error)
{
    for (int r = 0; r < kRowCount; ++r) {
        nameLabel(r)->setText(QString());
        valueLabel(r)->setText(QString());
    }
    if (error) {
        valueLabel(0)->show();
        valueLabel(0)->setText(QLatin1String(kMessages[MsgNoVersion]));
    } else {
        updateVersionRows(-1);
    }
}

// After a failure the rows keep the old and new versions but no longer claim progress.
void UpdaterDlg::removeProgressSuffixes()
{
    for (int r = 0; r < kRowCount; ++r) {
        QString text = valueLabel(r)->text();
        text.remove(QLatin1String(kMessages[MsgUpdating]));
        text.remove(QLatin1String(kMessages[MsgUpdated]));
        valueLabel(r)->setText(text);
    }
}

void UpdaterDlg::showVersionsRead()
{
    setStatus("");
    // The minimum of -1 keeps the bar empty and still; 0 to 0 would make it busy. The maximum
    // stays 0, which the Writing stage takes as a sign to set the real range.
    progressBar->setRange(-1, 0);
    progressBar->setValue(-1);
    refreshVersionRows(false);
}

void UpdaterDlg::showVersionValues()
{
    for (int r = 0; r < kRowCount; ++r)
        valueLabel(r)->show();
}

void UpdaterDlg::startBlink()
{
    // Ends the blinking of the previous area, so that only one timer runs and no value stays
    // hidden.
    stopBlink();
    blinkTimer = new QTimer(this);
    connect(blinkTimer, &QTimer::timeout, this, &UpdaterDlg::blink);
    blinkTimer->start(500);
}

void UpdaterDlg::stopBlink()
{
    if (!blinkTimer)
        return;
    blinkTimer->stop();
    disconnect(blinkTimer, &QTimer::timeout, this, &UpdaterDlg::blink);
    delete blinkTimer;
    blinkTimer = nullptr;
    // blink() may have left a value hidden when the timer stopped.
    showVersionValues();
}

// Finds the row of the area being written by its place among the image's areas. With boot, main
// and dice in the image and currentArea() at 2, k is 1, rows[1] is 1 and the Main value is
// toggled. Before the first area k is -1 and nothing blinks.
void UpdaterDlg::blink()
{
    const int k = flow->currentArea() - 1;
    if (k < 0 || k >= kRowCount)
        return;
    int rows[kRowCount] = {};
    int recorded = 0;
    for (const UpdateFlow::ImageArea &area : flow->imageAreas()) {
        const int r = rowOf(area.name);
        if (r >= 0 && recorded < kRowCount)
            rows[recorded++] = r;
    }
    QLabel *value = valueLabel(rows[k]);
    // isHidden() tells the label's own state even when the dialog is not visible, so the value
    // keeps alternating; at 500 ms a step, a full blink takes a second.
    value->setVisible(value->isHidden());
}

void UpdaterDlg::closeEvent(QCloseEvent *event)
{
    if (isUpdating) {
        showMessage(MsgPleaseWait);
        // The update may have ended while the box was open; then the close goes ahead.
        if (isUpdating) {
            event->ignore();
            return;
        }
    }
    // An accepted close hides the dialog, and that ends the exec() in runUpdater().
    event->accept();
}

// The Escape key comes here without passing closeEvent(), so the same refusal is needed.
// isUpdating is read again after the message because the run may have ended while it was open.
void UpdaterDlg::reject()
{
    if (isUpdating) {
        showMessage(MsgPleaseWait);
        if (isUpdating)
            return;
    }
    QDialog::reject();
}

void UpdaterDlg::slotAboutBtnClicked()
{
    QMessageBox::about(this, QStringLiteral("About ") + QLatin1String(kAppTitle), aboutText());
}
