#pragma once

#include "engine/updateflow.h"

#include <QDialog>

class QCloseEvent;
class QFormLayout;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QTimer;
class QVBoxLayout;
class DeviceLock;
class UpdateRecord;

// The updater's one window onto the update flow: shows the device's and the image's versions,
// starts the update when asked, and refuses to close while the device is being written, to its
// close button as to a stop signal.
class UpdaterDlg : public QDialog
{
    Q_OBJECT
public:
    explicit UpdaterDlg(bool autoStart);
    ~UpdaterDlg() override;

    // Before the dialog runs: the device it opens is kept from other updaters until it closes.
    void setDeviceLock(DeviceLock *lock);
    void setUpdateRecord(UpdateRecord *record);
    // Before the dialog runs: it closes by itself once the run has ended, and the message that
    // ends a run goes to standard error instead of a box that nobody may be there to answer.
    void setQuitWhenDone(bool quit);
    // Before the dialog runs: the update data file to write instead of the built-in image.
    void setImagePath(const QString &path);
    // The signal that ended the dialog; 0 when none did.
    int stopSignal() const { return stopSignalNumber; }

public slots:
    void reject() override;
    // SIGINT, SIGTERM or SIGHUP: ends the dialog at once, unless the device is being written;
    // then the dialog asks to wait and ends once the run has ended.
    void stopBySignal(int signalNumber);

protected:
    void closeEvent(QCloseEvent *event) override;
    virtual void handleUpdateError();

protected slots:
    void slotStartBtnClicked();
    void slotAboutBtnClicked();
    void slotStartTask();
    void slotProgressChanged(int value);
    void slotStageEntered(UpdateFlow::Stage stage);
    void slotEnded(UpdateFlow::Outcome outcome);
    void blink();

private:
    friend class tst_UpdaterDlg;

    void setupUi();
    void retranslateUi();

    void updateVersionRows(int current);
    void refreshVersionRows(bool error);
    void removeProgressSuffixes();
    void showVersionValues();
    // The versions read, with no stage on the status line.
    void showVersionsRead();
    void startBlink();
    void stopBlink();
    // detail, when given, says more beneath the message.
    void showMessage(int index, const char *detail = nullptr);
    // The message after which the dialog closes.
    void showFinalMessage(int index, const char *detail = nullptr);
    void setStatus(const char *text);
    void closeForSignal();
    QLabel *nameLabel(int row) const;
    QLabel *valueLabel(int row) const;

    QVBoxLayout *verticalLayout = nullptr;
    QHBoxLayout *horizontalLayout_2 = nullptr;
    QLabel *label = nullptr;
    QSpacerItem *horizontalSpacer = nullptr;
    QPushButton *aboutButton = nullptr;
    QGridLayout *gridLayout = nullptr;
    QSpacerItem *horizontalSpacer_2 = nullptr;
    QSpacerItem *horizontalSpacer_3 = nullptr;
    QSpacerItem *horizontalSpacer_4 = nullptr;
    QLabel *label_ver1 = nullptr;
    QLabel *label_ver1_2 = nullptr;
    QLabel *label_ver2 = nullptr;
    QLabel *label_ver2_2 = nullptr;
    QLabel *label_ver3 = nullptr;
    QLabel *label_ver3_2 = nullptr;
    QFormLayout *formLayout_2 = nullptr;
    QLabel *label_5 = nullptr;
    QLabel *label_status = nullptr;
    QSpacerItem *horizontalSpacer_5 = nullptr;
    QProgressBar *progressBar = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QSpacerItem *horizontalSpacer_6 = nullptr;
    QPushButton *pushButton_start = nullptr;

    UpdateFlow *flow = nullptr;
    QTimer *blinkTimer = nullptr;
    bool isUpdating = false;
    int stopSignalNumber = 0;
    bool autoStart = false;
    bool quitWhenDone = false;
    QString imagePath;
};
