// kt48xvlq-updater-screenshots: runs the updater dialog against the simulated device and saves
// a picture of each of its main states, and of its message boxes, as PNG files:
//   kt48xvlq-updater-screenshots [DIR]     (default: the current folder)
// It renders off screen unless QT_QPA_PLATFORM says otherwise.
#include "updaterdlg.h"

#include "engine/commandmanager.h"
#include "sim/simdriver.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// One scenario: a simulated device, a dialog, pictures at the moments asked for.
class Scenario : public QObject
{
public:
    Scenario(const QDir &dir, const SimConfig &config, bool autoStart)
        : m_dir(dir)
        , m_driver(config)
    {
        // The simulated driver is in place before the dialog and its engine are built; the
        // destructor undoes this in reverse.
        m_driver.install();
        m_dialog = new UpdaterDlg(autoStart);
        // Closing must only hide the dialog: run() still asks whether it is visible, and the
        // destructor deletes it.
        m_dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        m_engine = m_dialog->findChild<CommandManager *>();
        // A tenth of the product's waits; the pictures are the same.
        m_engine->setTimeScale(0.1);
        m_button = m_dialog->findChild<QPushButton *>(QStringLiteral("pushButton_start"));
        // A timer also fires inside the nested event loop of a modal box, where run() itself
        // cannot act.
        connect(&m_boxPoll, &QTimer::timeout, this, &Scenario::answerBoxes);
        m_boxPoll.start(20);
    }

    ~Scenario() override
    {
        delete m_dialog;
        m_driver.uninstall();
    }

    CommandManager *engine() const { return m_engine; }
    UpdaterDlg *dialog() const { return m_dialog; }
    QPushButton *button() const { return m_button; }

    // Box pictures are named after the scenario's box name, numbered from the second on.
    QString boxName;

    void save(QWidget *widget, const QString &name)
    {
        const QString path = m_dir.filePath(name + QStringLiteral(".png"));
        // A picture that cannot be written is only reported on stderr; it does not change the
        // scenario's result.
        if (widget->grab().save(path))
            std::printf("%s\n", qPrintable(path));
        else
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    }

    // Runs until the dialog has closed or the time is up.
    bool run(int timeoutMs)
    {
        m_dialog->show();
        QElapsedTimer clock;
        clock.start();
        // The time limit is checked between calls, so a handler that runs its own event loop can
        // overstay it.
        while (m_dialog->isVisible() && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !m_dialog->isVisible();
    }

private:
    void answerBoxes()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The poll comes every 20 ms but a box is answered after 100 ms, so the same box is seen
        // several times and must be scheduled once.
        if (!box || !box->isVisible() || box == m_lastBox)
            return;
        m_lastBox = box;
        // Let the box lay itself out before it is drawn.
        QTimer::singleShot(100, box, [this, box] {
            // The name is read when the delay ends, not when the box was found. With an empty name
            // the box is accepted without a picture.
            if (!boxName.isEmpty())
                save(box, boxName);
            box->accept();
        });
    }

    QDir m_dir;
    SimDriver m_driver;
    UpdaterDlg *m_dialog = nullptr;
    CommandManager *m_engine = nullptr;
    QPushButton *m_button = nullptr;
    QTimer m_boxPoll;
    // Becomes null when the box is destroyed, so a later box at the same address still counts as
    // new.
    QPointer<QMessageBox> m_lastBox;
};

SimConfig quickDevice()
{
    SimConfig config;
    config.restartDelayMs = 200;
    return config;
}

// Walks through a whole update by signals: the identified device leads to the About box and the
// start click, the engine's commands trigger the pictures between, and the version read after the
// restart leads to the last click. True means the dialog closed in time.
bool updateScenario(const QDir &dir)
{
    Scenario s(dir, quickDevice(), false);
    bool shotExecuting = false;
    s.save(s.dialog(), QStringLiteral("1-identifying"));
    QObject::connect(s.engine(), &CommandManager::commandDone, &s, [&](bool error, int id) {
        // The version command completes in the identify task and again in the restart task; the
        // current task tells the two apart.
        if (!error && id == eCmd_VersionNumber && s.engine()->currentTask() == eTask_Identify) {
            // The delay leaves the signal's emission first, so the dialog can react to the same
            // command before it is drawn.
            QTimer::singleShot(50, &s, [&] {
                s.save(s.dialog(), QStringLiteral("2-ready"));
                // Clearing the name below relies on click() returning only after the box has
                // closed; cleared sooner, the box would get no picture.
                s.boxName = QStringLiteral("about");
                s.dialog()->findChild<QPushButton *>(QStringLiteral("aboutButton"))->click();
                s.boxName.clear();
                s.button()->click();
            });
        }
    });
    QObject::connect(s.engine(), &CommandManager::commandRequest, &s, [&](int id) {
        if (id == eCmd_UpdateModeEntry)
            s.save(s.dialog(), QStringLiteral("3-starting"));
        else if (id == eCmd_Restart)
            s.save(s.dialog(), QStringLiteral("5-rebooting"));
    });
    QObject::connect(s.engine(), &CommandManager::progressValueChanged, &s, [&](int value) {
        // With the blinking row in its shown half.
        QLabel *mainRow = s.dialog()->findChild<QLabel *>(QStringLiteral("label_ver2_2"));
        // A value of 100 or more that arrives while the row is hidden is passed over, and a later
        // one is used. The flag keeps it to one picture.
        if (!shotExecuting && value >= 100 && !mainRow->isHidden()) {
            shotExecuting = true;
            s.save(s.dialog(), QStringLiteral("4-executing"));
        }
    });
    QObject::connect(s.engine(), &CommandManager::commandDone, &s, [&](bool error, int id) {
        if (!error && id == eCmd_VersionNumber && s.engine()->currentTask() == eTask_Restart) {
            QTimer::singleShot(50, &s, [&] {
                s.save(s.dialog(), QStringLiteral("6-completed"));
                s.button()->click();
            });
        }
    });
    return s.run(60000);
}

bool upToDateScenario(const QDir &dir)
{
    SimConfig config = quickDevice();
    config.setAreaVersion(QStringLiteral("MAIN=V1.04"));
    Scenario s(dir, config, false);
    s.boxName = QStringLiteral("7-up-to-date");
    // Nothing here clicks a button: the poll accepts the box, and the result is true only if the
    // dialog then closes.
    return s.run(30000);
}

bool failedScenario(const QDir &dir)
{
    SimConfig config = quickDevice();
    config.addFault(QStringLiteral("status:7:40:3"));
    // Started with autoStart on, since no handler here presses the start button.
    Scenario s(dir, config, true);
    s.boxName = QStringLiteral("8-failed");
    return s.run(60000);
}

bool notFoundScenario(const QDir &dir)
{
    SimConfig config = quickDevice();
    config.deviceCount = 0;
    Scenario s(dir, config, false);
    s.boxName = QStringLiteral("9-not-found");
    return s.run(30000);
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before QApplication, which picks its platform plugin when constructed. A value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Read from Qt rather than argv, because QApplication has by then removed the options it
    // handles itself.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 2 || arguments.contains(QLatin1String("--help"))) {
        std::fprintf(stderr, "usage: kt48xvlq-updater-screenshots [DIR]\n");
        return 2;
    }
    QDir dir(arguments.value(1, QStringLiteral(".")));
    // Creates the folder itself with any missing parents, and succeeds if it already exists.
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(dir.path()));
        return 1;
    }

    bool ok = updateScenario(dir);
    // The call stands left of && so that each scenario runs even after an earlier one failed.
    ok = upToDateScenario(dir) && ok;
    ok = failedScenario(dir) && ok;
    ok = notFoundScenario(dir) && ok;
    return ok ? 0 : 1;
}
