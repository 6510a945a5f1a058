#pragma once

#include <QStringList>

class QWidget;
class UpdaterDlg;

// What a build of the updater adds around the dialog, such as the simulated device of the
// simulator build. It lives from before the application object until after the dialog.
class UpdaterEnvironment
{
public:
    virtual ~UpdaterEnvironment() = default;

    // Once the application object exists and before the dialog and its engine are made. Returning
    // false ends the program with *exitCode.
    virtual bool prepare(const QStringList &arguments, int *exitCode) = 0;
    // What --help prints: the program's switches and options.
    virtual QString helpText() const = 0;
    // The dialog is built and about to run.
    virtual void dialogCreated(UpdaterDlg *dialog) { (void)dialog; }
    // What the program exits with once the dialog has run.
    virtual int exitCode(int dialogExitCode) { return dialogExitCode; }
};

// The body of main: the single-instance guard, the application object, the switches and the modal
// dialog. Returns 1 after the dialog ran, 0 after handing over to a copy that already runs, 2 when
// the arguments are refused or there is no desktop session to show the dialog in, and 128+N when
// signal N ended the dialog.
int runUpdater(int argc, char *argv[], UpdaterEnvironment *environment = nullptr);

// The first argument equal to "-r" ignoring case turns auto-start on.
bool hasAutoStartSwitch(const QStringList &arguments);
bool isAutoStartSwitch(const QString &argument);
// -q or --quit-when-done: the dialog closes by itself once the run has ended.
bool hasQuitWhenDoneSwitch(const QStringList &arguments);
// The switches every build of the dialog takes: -r, -q, --quit-when-done and --verbose.
bool isDialogSwitch(const QString &argument);
// What an environment says of an argument it does not know.
QString unknownArgument(const QString &argument);

// The running copy's updater window, looked up by its title as a second copy would.
QWidget *findUpdaterWindow();

// Takes the value of the option at *i when it is name, given as "--name VALUE" (moving *i on)
// or "--name=VALUE"; *missing when the value is not there.
bool takeOptionValue(const QStringList &arguments, int *i, const QString &name, QString *value, bool *missing);

// Restores a minimised window, or raises and activates one that is open.
void bringToFront(QWidget *window);
