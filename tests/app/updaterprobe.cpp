// updaterprobe: the simulator build of the updater with a watcher that plays the user for the
// process tests. It prints one line per thing the dialog shows ("<ms> <what> <detail>") and
// answers message boxes. Options besides the program's own:
//   --probe-minimize        minimise the dialog once it is shown
//   --probe-cover           open another window over the dialog and make that one active
//   --probe-quit-on-front   close the dialog once it came back to the front
//   --probe-quit-when-ready close the dialog once Start is enabled
//   --probe-close-when-done press "Close" once the update has completed
//   --probe-usb             reach the device through the USB driver instead of the simulator
#include "app/gui/transportenvironment.h"
#include "app/gui/updaterapp.h"
#include "app/gui/updaterdlg.h"
#include "app/shared/transports.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

class Watcher : public QObject
{
public:
    Watcher(UpdaterDlg *dialog, const QStringList &arguments)
        : QObject(dialog)
        , m_dialog(dialog)
        , m_minimize(arguments.contains(QLatin1String("--probe-minimize")))
        , m_cover(arguments.contains(QLatin1String("--probe-cover")))
        , m_quitOnFront(arguments.contains(QLatin1String("--probe-quit-on-front")))
        , m_quitWhenReady(arguments.contains(QLatin1String("--probe-quit-when-ready")))
        , m_closeWhenDone(arguments.contains(QLatin1String("--probe-close-when-done")))
    {
        m_clock.start();
        m_status = dialog->findChild<QLabel *>(QStringLiteral("label_status"));
        m_button = dialog->findChild<QPushButton *>(QStringLiteral("pushButton_start"));
        for (const char *name : { "label_ver1_2", "label_ver2_2", "label_ver3_2" })
            m_rows << dialog->findChild<QLabel *>(QLatin1String(name));
        m_rows.at(1)->installEventFilter(this);
        dialog->installEventFilter(this);
        connect(&m_poll, &QTimer::timeout, this, &Watcher::look);
        m_poll.start(5);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_rows.at(1) && m_dialog->isVisible()) {
            if (event->type() == QEvent::Show)
                say("main-row", QStringLiteral("shown"));
            else if (event->type() == QEvent::Hide)
                say("main-row", QStringLiteral("hidden"));
        } else if (watched == m_dialog && event->type() == QEvent::WindowStateChange) {
            say("state", m_dialog->isMinimized() ? QStringLiteral("minimized") : QStringLiteral("normal"));
        } else if (watched == m_dialog && event->type() == QEvent::ActivationChange) {
            say("active", QString::number(m_dialog->isActiveWindow()));
        }
        return false;
    }

private:
    void say(const char *what, const QString &detail)
    {
        QString text = detail;
        text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        std::printf("%lld %s %s\n", static_cast<long long>(m_clock.elapsed()), what, qPrintable(text));
        std::fflush(stdout);
    }

    void look()
    {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box->isVisible()) {
                say("box", box->text());
                if (!box->informativeText().isEmpty())
                    say("box-detail", box->informativeText());
                box->accept();
            }
        }
        if (!m_shown && m_dialog->isVisible()) {
            m_shown = true;
            say("shown", QString());
            if (m_minimize) {
                m_dialog->showMinimized();
                m_covered = m_dialog->isMinimized();
                say("covered", QString::number(m_covered));
            }
            if (m_cover) {
                m_cover = false;
                coverDialog();
            }
        }
        // Back in front after the minimising or the covering: restored, visible and active.
        if (m_covered && !m_inFront && !m_dialog->isMinimized() && m_dialog->isVisible()
            && m_dialog->isActiveWindow()) {
            m_inFront = true;
            say("front", QString());
            if (m_quitOnFront)
                QTimer::singleShot(100, m_dialog, &QWidget::close);
        }
        const QString status = m_status->text();
        if (status != m_lastStatus)
            say("status", m_lastStatus = status);
        for (int r = 0; r < m_rows.size(); ++r) {
            const QString text = m_rows.at(r)->text();
            if (text != m_lastRows.value(r)) {
                m_lastRows[r] = text;
                say(qPrintable(QStringLiteral("row%1").arg(r + 1)), text);
            }
        }
        const QString button = m_button->text() + (m_button->isEnabled() ? QStringLiteral(" enabled") : QString());
        if (button != m_lastButton) {
            say("button", m_lastButton = button);
            if (m_button->isEnabled() && m_quitWhenReady)
                QTimer::singleShot(100, m_dialog, &QWidget::close);
            if (m_button->isEnabled() && m_closeWhenDone && m_button->text() == QLatin1String("Close"))
                QTimer::singleShot(300, m_button, &QPushButton::click);
        }
    }

    // Another window of the same program takes the front and the activation.
    void coverDialog()
    {
        auto *other = new QWidget(nullptr, Qt::Window);
        other->setAttribute(Qt::WA_DeleteOnClose);
        other->setWindowTitle(QStringLiteral("Other"));
        // Above the modal dialog, as a window of another program would be.
        other->setWindowModality(Qt::ApplicationModal);
        other->show();
        other->raise();
        other->activateWindow();
        QTimer::singleShot(200, this, [this, other = QPointer<QWidget>(other)] {
            if (other) {
                other->setWindowModality(Qt::NonModal);
                m_covered = !m_dialog->isActiveWindow() && other->isActiveWindow();
                say("covered", QString::number(m_covered));
            }
        });
    }

    UpdaterDlg *const m_dialog;
    bool m_minimize = false;
    bool m_cover = false;
    bool m_quitOnFront = false;
    bool m_quitWhenReady = false;
    bool m_closeWhenDone = false;
    bool m_shown = false;
    bool m_covered = false;
    bool m_inFront = false;
    QElapsedTimer m_clock;
    QTimer m_poll;
    QLabel *m_status = nullptr;
    QPushButton *m_button = nullptr;
    QList<QLabel *> m_rows;
    QString m_lastStatus;
    QStringList m_lastRows = { QString(), QString(), QString() };
    QString m_lastButton;
};

// The simulator's environment, or with --probe-usb the product's USB driver.
class ProbeEnvironment : public TransportEnvironment
{
public:
    using TransportEnvironment::TransportEnvironment;

    bool prepare(const QStringList &arguments, int *exitCode) override
    {
        m_arguments = arguments;
        // The probe's own options are not the program's.
        QStringList programArguments = arguments;
        programArguments.removeIf([](const QString &a) { return a.startsWith(QLatin1String("--probe-")); });
        return TransportEnvironment::prepare(programArguments, exitCode);
    }

    void dialogCreated(UpdaterDlg *dialog) override
    {
        TransportEnvironment::dialogCreated(dialog);
        new Watcher(dialog, m_arguments);
    }

private:
    QStringList m_arguments;
};

} // namespace

int main(int argc, char *argv[])
{
    bool usb = false;
    for (int i = 1; i < argc; ++i)
        usb = usb || std::strcmp(argv[i], "--probe-usb") == 0;
    ProbeEnvironment environment(QStringLiteral("updaterprobe"), QString(),
                                 usb ? Transports::dialog() : Transports::simulatorDialog());
    const int code = runUpdater(argc, argv, &environment);
    std::printf("exit %d\n", code);
    std::fflush(stdout);
    return code;
}
