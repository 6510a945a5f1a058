#include "updaterapp.h"

#include "updaterdlg.h"
#include "app/updatertexts.h"

#include "messages/trace.h"
#include "app/gui/instanceguard.h"
#include "app/shared/signalwatcher.h"

#include <QApplication>
#include <QScopeGuard>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool isAutoStartSwitch(const QString &argument)
{
    return argument.compare(QLatin1String("-r"), Qt::CaseInsensitive) == 0;
}

bool hasAutoStartSwitch(const QStringList &arguments)
{
    return std::any_of(arguments.begin(), arguments.end(), isAutoStartSwitch);
}

namespace {

bool isQuitWhenDoneSwitch(const QString &argument)
{
    return argument == QLatin1String("-q") || argument == QLatin1String("--quit-when-done");
}

} // namespace

bool hasQuitWhenDoneSwitch(const QStringList &arguments)
{
    return std::any_of(arguments.begin(), arguments.end(), isQuitWhenDoneSwitch);
}

bool isDialogSwitch(const QString &argument)
{
    return isAutoStartSwitch(argument) || isQuitWhenDoneSwitch(argument) || argument == QLatin1String("--verbose");
}

QString unknownArgument(const QString &argument)
{
    return QStringLiteral("unknown argument '%1'. Try --help.").arg(argument);
}

QWidget *findUpdaterWindow()
{
    const QString title = QString::fromLatin1(UpdaterTexts::kAppTitle);
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->windowTitle() == title && qobject_cast<UpdaterDlg *>(widget))
            return widget;
    }
    return nullptr;
}

void bringToFront(QWidget *window)
{
    if (!window)
        return;
    if (window->isMinimized()) {
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
    }
    window->raise();
    window->activateWindow();
}

bool takeOptionValue(const QStringList &arguments, int *i, const QString &name, QString *value, bool *missing)
{
    const QString &argument = arguments.at(*i);
    if (argument == name) {
        if (*i + 1 >= arguments.size()) {
            *missing = true;
            return true;
        }
        *value = arguments.at(++*i);
        return true;
    }
    if (argument.startsWith(name + QLatin1Char('='))) {
        *value = argument.mid(name.size() + 1);
        return true;
    }
    return false;
}

namespace {

bool hasArgument(int argc, char *argv[], const char *argument)
{
    return std::any_of(argv + 1, argv + argc, [argument](const char *a) { return std::strcmp(a, argument) == 0; });
}

bool isSet(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// Without a display, and without a platform chosen for it (offscreen, say), Qt's application
// object aborts with advice to reinstall the program, which would mislead.
bool hasDisplayOrPlatform(int argc, char *argv[])
{
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM")
            || hasArgument(argc, argv, "-platform") || hasArgument(argc, argv, "--platform");
}

} // namespace

int runUpdater(int argc, char *argv[], UpdaterEnvironment *environment)
{
    // Traces go to standard error; a reader that goes away must not end an update.
    std::signal(SIGPIPE, SIG_IGN);
    // What a Linux user asks a program for instead of looking at its file properties. Answered
    // before the guard, so that it works while a copy runs.
    if (hasArgument(argc, argv, "--version")) {
        std::printf("%s %s\n", UpdaterTexts::kAppTitle, UpdaterTexts::kProgramVersion);
        return 0;
    }
    // Without a display as well: the dialog's application object cannot start there.
    if (environment && (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h"))) {
        std::fputs(qPrintable(environment->helpText()), stdout);
        return 0;
    }

    if (!hasDisplayOrPlatform(argc, argv)) {
        const char *slash = std::strrchr(argv[0], '/');
        std::fprintf(stderr,
                     "%s: the dialog needs a desktop session, and none was found (DISPLAY and WAYLAND_DISPLAY "
                     "are unset); kt48xvlq-update updates the device without one.\n",
                     slash ? slash + 1 : argv[0]);
        return 2;
    }

    InstanceGuard guard(InstanceGuard::mutexName(InstanceGuard::executablePath()));
    if (guard.acquire() == InstanceGuard::Result::AlreadyRunning) {
        // Whether or not the running copy answers, this one ends quietly.
        guard.requestActivation();
        return 0;
    }

    // Before the application object, which may already have something to say.
    Trace::installPlainOutput();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(UpdaterTexts::kProgramVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("kt48xvlq-updater"));
    QObject::connect(&guard, &InstanceGuard::activationRequested, [] { bringToFront(findUpdaterWindow()); });
    guard.listen();
    const auto stopListening = qScopeGuard([&guard] { guard.stopListening(); });

    const QStringList arguments = QCoreApplication::arguments();
    const bool autoStart = hasAutoStartSwitch(arguments);
    const bool quitWhenDone = hasQuitWhenDoneSwitch(arguments);
    if (quitWhenDone && !autoStart) {
        // Nobody would be there to press Start, or to read the result before the dialog closed.
        std::fprintf(stderr, "%s: --quit-when-done needs -r. Try --help.\n",
                     qPrintable(QCoreApplication::applicationName()));
        return 2;
    }
    if (arguments.contains(QLatin1String("--verbose")))
        Trace::enable();
    int exitCode = 1;
    if (environment && !environment->prepare(arguments, &exitCode))
        return exitCode;

    UpdaterDlg dialog(autoStart);
    dialog.setQuitWhenDone(quitWhenDone);
    if (environment)
        environment->dialogCreated(&dialog);
    // Logging out or shutting down sends SIGTERM: the dialog decides whether it may end now.
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::received, &dialog, &UpdaterDlg::stopBySignal);
    dialog.exec();
    const int dialogExitCode = dialog.stopSignal() ? 128 + dialog.stopSignal() : 1;
    return environment ? environment->exitCode(dialogExitCode) : dialogExitCode;
}
