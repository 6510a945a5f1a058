// kt48xvlq-update: the updater for terminals and scripts.
#include "exitcodes.h"
#include "headlessupdater.h"
#include "inspect.h"
#include "signalwatcher.h"

#include "app/updatertexts.h"

#include "sim/simconfig.h"
#include "sim/simdriver.h"
#include "sim/simoptions.h"
#include "usb/usbdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <memory>

#include <unistd.h>

namespace {

const QString kEmbeddedImage = QStringLiteral(":/KT48xvLQ_main_V104.udf");

bool s_verbose = false;

// The engine traces every request and reply; only --verbose shows them.
void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !s_verbose)
        return;
    fprintf(stderr, "%s\n", qPrintable(message));
}

// The simulator's options; false with a message when one is malformed or given without --simulate.
bool simConfigFrom(const QCommandLineParser &parser, SimConfig *config, QString *error)
{
    const bool simulate = parser.isSet(QStringLiteral("simulate"));
    for (const QString &name : SimOptions::deviceOptionNames()) {
        if (!simulate && parser.isSet(name)) {
            *error = QStringLiteral("--%1 needs --simulate").arg(name);
            return false;
        }
    }
    return SimOptions::apply(parser, config, error);
}

// What is wrong with the command and its arguments, or nothing.
QString commandError(const QStringList &args)
{
    if (args.isEmpty())
        return QStringLiteral("no command given");
    const QString &command = args.first();
    int allowed = 1;
    if (command == QLatin1String("inspect"))
        allowed = 2;
    else if (command != QLatin1String("update") && command != QLatin1String("versions"))
        return QStringLiteral("unknown command '%1'").arg(command);
    if (args.size() > allowed)
        return QStringLiteral("unexpected argument '%1' after %2").arg(args.at(allowed), command);
    return QString();
}

// One line that says what was wrong, then the usage exit code.
int usageError(QTextStream &err, QString what)
{
    if (what.endsWith(QLatin1Char('.')))
        what.chop(1);
    err << "kt48xvlq-update: " << what << ". Try --help." << Qt::endl;
    return kExitUsage;
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kt48xvlq-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "KT48xvLQ Firmware Updater for the command line.\n\n"
            "Commands:\n"
            "  update           identify the device, compare its firmware versions with the image this\n"
            "                   program carries, write the areas that differ, restart the device and\n"
            "                   read its versions again\n"
            "  versions         identify the device and print its and the image's versions per area\n"
            "  inspect [FILE]   print the areas and sectors of an update data file\n"
            "                   (default: the image this program carries)\n\n"
            "Simulation (no hardware needed): --simulate attaches a simulated KT48xvLQ that needs an\n"
            "update. --sim-fault KIND:CMD:N[:COUNT] disturbs the replies to the N-th request (counted\n"
            "from 1) of command CMD and the COUNT-1 after it; KIND is drop (no reply), status\n"
            "(a failure status), badlength (one byte too many), duplicate (sent twice), delay (6 s\n"
            "late) or vanish (the device leaves for good). writefail:N[:COUNT] fails the N-th write\n"
            "and noreturn:N keeps the device away after its N-th restart.\n\n"
            "Exit codes: 0 updated, or already the latest firmware; 1 update failed; 2 usage error;\n"
            "3 no USB access; 4 device not found; 5 corrupted update data; 6 a device is attached\n"
            "but cannot be opened (no permission: install the udev rule and replug it; or another\n"
            "program is using it)."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("update, versions or inspect."));
    parser.addOptions({
        {QStringLiteral("verbose"), QStringLiteral("Show every request and reply on standard error.")},
        {QStringLiteral("simulate"), QStringLiteral("Attach a simulated device instead of the USB device.")},
    });
    SimOptions::addTo(&parser);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(err, parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(kExitOk);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    s_verbose = parser.isSet(QStringLiteral("verbose"));

    const QStringList args = parser.positionalArguments();
    const QString argumentError = commandError(args);
    if (!argumentError.isEmpty())
        return usageError(err, argumentError);
    const QString command = args.value(0);
    if (command == QLatin1String("inspect"))
        return runInspect(args.value(1, kEmbeddedImage), out, err);

    SimConfig config;
    QString error;
    if (!simConfigFrom(parser, &config, &error))
        return usageError(err, error);
    // The driver outlives the engine that holds its objects.
    std::unique_ptr<SimDriver> simulator;
    std::unique_ptr<UsbDriver> usb;
    if (parser.isSet(QStringLiteral("simulate"))) {
        simulator = std::make_unique<SimDriver>(config);
        if (!simulator->logFileOpen()) {
            err << "kt48xvlq-update: cannot write " << config.deviceLogPath << Qt::endl;
            return kExitUsage;
        }
        simulator->install();
    } else {
        usb = std::make_unique<UsbDriver>(config.deviceLogPath);
        if (!usb->logFileOpen()) {
            err << "kt48xvlq-update: cannot write " << config.deviceLogPath << Qt::endl;
            return kExitUsage;
        }
        // Without USB access the engine finds no driver, and says so.
        if (!usb->isAvailable())
            err << "kt48xvlq-update: " << usb->failure() << Qt::endl;
        usb->install();
    }

    int exitCode = kExitUpdateFailed;
    {
        HeadlessUpdater updater(command == QLatin1String("update") ? HeadlessUpdater::Mode::Update
                                                                   : HeadlessUpdater::Mode::Versions,
                                out, err);
        updater.setInteractive(isatty(STDOUT_FILENO));
        QObject::connect(&updater, &HeadlessUpdater::finished, &app, [&exitCode](int code) {
            exitCode = code;
            QCoreApplication::quit();
        });
        // While the device is being written, stopping would leave it half-written: the request is
        // refused with the dialog's words. Otherwise the run ends, and leaving the loop closes the
        // port in order.
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::received, &app, [&](int signalNumber) {
            if (updater.isWriting()) {
                err << UpdaterTexts::kMessages[UpdaterTexts::MsgPleaseWait] << Qt::endl;
                return;
            }
            exitCode = 128 + signalNumber;
            QCoreApplication::quit();
        });
        updater.start(kEmbeddedImage);
        app.exec();
    }
    return exitCode;
}
