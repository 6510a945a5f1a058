// kt48xvlq-update: the updater for terminals and scripts.
#include "devicelist.h"
#include "exitcodes.h"
#include "headlessupdater.h"
#include "inspect.h"
#include "jsonreport.h"
#include "textreport.h"

#include "app/updatertexts.h"
#include "engine/commandmanager.h"
#include "image/updatefile.h"
#include "messages/trace.h"
#include "platform/buspath.h"
#include "platform/devicelock.h"
#include "platform/updaterecord.h"
#include "usb/usbportchoice.h"

#include "app/shared/signalwatcher.h"
#include "app/shared/transports.h"
#include "driverinterface/model.h"
#include "transportkit/programoptions.h"
#include "transportkit/transportfactory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace {

const QString kEmbeddedImage = QStringLiteral(":/KT48xvLQ_main_V104.udf");

// Only what the logging rules let through gets here: the trace (--verbose) and the warnings. Each
// line is printed as it is, without its category's name.
void messageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    fprintf(stderr, "%s\n", qPrintable(message));
}

bool talksToDevice(const QString &command)
{
    return command == QLatin1String("update") || command == QLatin1String("versions");
}

// What is wrong with the command and its arguments, or nothing.
QString commandError(const QStringList &args, const QCommandLineParser &parser)
{
    if (args.isEmpty())
        return QStringLiteral("no command given");
    const QString &command = args.first();
    int allowed = 1;
    if (command == QLatin1String("inspect"))
        allowed = 2;
    else if (!talksToDevice(command) && command != QLatin1String("devices"))
        return QStringLiteral("unknown command '%1'").arg(command);
    if (args.size() > allowed)
        return QStringLiteral("unexpected argument '%1' after %2").arg(args.at(allowed), command);
    if (parser.isSet(QStringLiteral("device")) && !talksToDevice(command))
        return QStringLiteral("--device is for update and versions");
    if (parser.isSet(QStringLiteral("force")) && command != QLatin1String("update"))
        return QStringLiteral("--force is for update");
    if (parser.isSet(QStringLiteral("allow-older")) && command != QLatin1String("update"))
        return QStringLiteral("--allow-older is for update");
    if (parser.isSet(ProgramOptions::kImage) && !talksToDevice(command))
        return QStringLiteral("--image is for update and versions; inspect takes its file as an argument");
    if (parser.isSet(QStringLiteral("usb-interface"))) {
        const QString value = parser.value(QStringLiteral("usb-interface"));
        UsbLayout::InterfaceChoice choice;
        if (command == QLatin1String("inspect"))
            return QStringLiteral("--usb-interface is for update, versions and devices");
        if (!UsbLayout::parseInterfaceChoice(value.toStdString(), &choice))
            return QStringLiteral("--usb-interface '%1' is not N, N:midi or N:raw, N an interface number").arg(value);
    }
    return QString();
}

// Answers a command line before any run starts: why it is refused, on standard error, or the help
// and the version, on the output; with --json, as the document or the result line that a script
// waits for.
class EarlyAnswer
{
public:
    EarlyAnswer(QTextStream &out, QTextStream &err)
        : m_out(out)
        , m_err(err)
    {
        // Read from the raw arguments, so that a command line the parser refuses is answered too.
        const QStringList arguments = QCoreApplication::arguments();
        m_json = arguments.contains(QStringLiteral("--json"));
        m_lines = arguments.contains(QStringLiteral("update"));
    }

    int operator()(int exitCode, const QString &text) const
    {
        if (!m_json) {
            m_err << text << Qt::endl;
            return exitCode;
        }
        JsonReport(form(), m_out, m_err).finished(exitCode, text, QString());
        return exitCode;
    }

    // --help and --version: the text, or with --json value under key.
    int inform(const QString &key, const QString &text, const QString &value) const
    {
        if (!m_json) {
            m_out << text << Qt::flush;
            return kExitOk;
        }
        JsonReport report(form(), m_out, m_err);
        report.addToResult(key, value);
        report.finished(kExitOk, QString(), QString());
        return kExitOk;
    }

    // One line that says what was wrong, then the usage exit code.
    int usage(QString what) const
    {
        if (what.endsWith(QLatin1Char('.')))
            what.chop(1);
        return (*this)(kExitUsage, QStringLiteral("kt48xvlq-update: %1. Try --help.").arg(what));
    }

private:
    JsonReport::Form form() const { return m_lines ? JsonReport::Form::Lines : JsonReport::Form::Document; }

    QTextStream &m_out;
    QTextStream &m_err;
    bool m_json = false;
    bool m_lines = false;
};

// Several attached and none chosen: which one to write is the person's choice, never a guess.
// False after the refusal and the list when the run must not go on.
bool deviceChoiceClear(const QCommandLineParser &parser, const EarlyAnswer &answer, QTextStream &err)
{
    if (parser.isSet(QStringLiteral("device")))
        return true;
    QList<AttachedDevice> devices;
    listAttachedDevices(Model::kVendorId, Model::kProductId, false, &devices);
    if (devices.size() < 2)
        return true;
    answer.usage(QStringLiteral("%1 KT48xvLQ devices are attached; choose one with --device PATH").arg(devices.size()));
    printDevices(devices, false, err);
    return false;
}

// The interface a person chose must be a port of the device to be used; which one it is, when
// none or several are attached, the run tells.
bool interfaceChoiceClear(const QCommandLineParser &parser, const Transport &transport, const EarlyAnswer &answer)
{
    const QString path = parser.value(QStringLiteral("device"));
    const std::vector<DeviceDetails> details = transport.deviceDetails();
    for (const DeviceDetails &device : details) {
        if (path.isEmpty() ? details.size() != 1 : device.place != path)
            continue;
        if (!device.choiceProblem.isEmpty()) {
            answer.usage(device.choiceProblem + QStringLiteral("; kt48xvlq-update devices --verbose lists its interfaces"));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // A reader that goes away (| head, a tee ended by Ctrl+C) must not end a run that is writing
    // the device: a failed write to standard output only loses that line.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kt48xvlq-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KT_VERSION));

    const TransportFactory transports(Transports::commandLine());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "KT48xvLQ Firmware Updater for the command line.\n\n"
            "Commands:\n"
            "  update           identify the device, compare its firmware versions with the image this\n"
            "                   program carries, write the areas that differ (every area with\n"
            "                   --force), restart the device and read its versions again\n"
            "  versions         identify the device and print its and the image's versions per area\n"
            "  devices          list every attached KT48xvLQ: bus path, serial number and whether\n"
            "                   this user can open it\n"
            "  inspect [FILE]   print the areas and sectors of an update data file\n"
            "                   (default: the image this program carries)\n\n"
            "With several devices attached, update and versions need --device PATH, PATH being a bus\n"
            "path as devices lists it (1-1.4); they refuse to pick one themselves.\n\n"
            "--json prints one JSON document for versions, devices and inspect, and for update one\n"
            "JSON object per line for each stage, progress step, version row and the result.\n\n")
            + transports.help()
            + QStringLiteral(
                    "Exit codes: 0 updated, or already the latest firmware; 1 update failed; 2 usage error;\n"
                    "3 no USB access; 4 device not found; 5 corrupted update data; 6 a device is attached\n"
                    "but cannot be opened (no permission: install the udev rule and replug it; or another\n"
                    "program or updater is using it);%1\n"
                    "8 the image is older than the device's firmware: nothing written (--allow-older\n"
                    "writes it); 128+N stopped by signal N before or after writing.\n"
                    "While the device is written, SIGINT, SIGTERM and SIGHUP are refused and the update\n"
                    "carries on.")
                      .arg(transports.exitCodes()));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("update, versions, devices or inspect."));
    parser.addOptions({
        {QStringLiteral("device"), QStringLiteral("Use the device plugged in at bus path PATH."), QStringLiteral("PATH")},
        {QStringLiteral("force"), QStringLiteral("With update: write every area of the image, whatever versions the device reports.")},
        {QStringLiteral("allow-older"), QStringLiteral("With update: write an image older than the device's firmware; without it such an update stops before writing.")},
        {QStringLiteral("json"), QStringLiteral("Print JSON instead of text.")},
        ProgramOptions::image(),
        ProgramOptions::verbose(),
    });
    parser.addOptions(transports.options());

    QTextStream out(stdout);
    QTextStream err(stderr);
    const EarlyAnswer answer(out, err);
    if (!parser.parse(QCoreApplication::arguments()))
        return answer.usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        return answer.inform(QStringLiteral("help"), parser.helpText(), parser.helpText());
    if (parser.isSet(QStringLiteral("version"))) {
        const QString version = QCoreApplication::applicationVersion();
        return answer.inform(QStringLiteral("version"), QCoreApplication::applicationName() + QLatin1Char(' ') + version + QLatin1Char('\n'),
                             version);
    }
    if (parser.isSet(ProgramOptions::kVerbose))
        Trace::enable();

    const QStringList args = parser.positionalArguments();
    const QString argumentError = commandError(args, parser);
    if (!argumentError.isEmpty())
        return answer.usage(argumentError);
    const QString command = args.value(0);
    const bool json = parser.isSet(QStringLiteral("json"));
    if (command == QLatin1String("inspect"))
        return runInspect(args.value(1, kEmbeddedImage), json, out, err);

    const QString image = parser.isSet(ProgramOptions::kImage) ? parser.value(ProgramOptions::kImage) : kEmbeddedImage;
    const QString unreadable = UpdateFile::unreadable(image);
    if (!unreadable.isEmpty())
        return answer(kExitUsage, QStringLiteral("kt48xvlq-update: ") + unreadable);

    // The transport, the device lock and the update record outlive the engine that holds them.
    DeviceLock deviceLock;
    UpdateRecord updateRecord;
    QString error;
    const std::unique_ptr<Transport> transport = transports.create(parser, &error);
    if (!transport)
        return answer.usage(error);
    // An empty place (an unset variable in a script) must not fall back to the first device.
    const QString device = parser.value(QStringLiteral("device"));
    if (parser.isSet(QStringLiteral("device")) && !transport->placeProblem(device).isEmpty())
        return answer.usage(QStringLiteral("--device ") + transport->placeProblem(device));
    if (!transport->logFileOpen())
        return answer(kExitUsage, QStringLiteral("kt48xvlq-update: cannot write ") + TransportFactory::deviceLogPath(parser));
    // Without it the engine finds no driver, and says so.
    if (!transport->failure().isEmpty())
        err << "kt48xvlq-update: " << transport->failure() << Qt::endl;
    transport->install();
    if (command == QLatin1String("devices")) {
        const DeviceListing listing{json, parser.isSet(ProgramOptions::kVerbose), transport->deviceDetails(),
                                    transport->sharesDevice()};
        return runDevices(listing, out, err);
    }
    if (!deviceChoiceClear(parser, answer, err))
        return kExitUsage;
    if (!interfaceChoiceClear(parser, *transport, answer))
        return kExitUsage;

    const bool update = command == QLatin1String("update");
    std::unique_ptr<UpdateReport> report;
    if (json)
        report = std::make_unique<JsonReport>(update ? JsonReport::Form::Lines : JsonReport::Form::Document, out, err);
    else
        report = std::make_unique<TextReport>(out, err, isatty(STDOUT_FILENO));
    report->setImageFile(image);

    int exitCode = kExitUpdateFailed;
    QString failure;
    QString cause;
    {
        HeadlessUpdater updater(update ? HeadlessUpdater::Mode::Update : HeadlessUpdater::Mode::Versions, *report);
        updater.setDevicePath(parser.value(QStringLiteral("device")));
        if (transport->sharesDevice())
            updater.setDeviceLock(&deviceLock);
        if (transport->keepsDevices())
            updater.setUpdateRecord(&updateRecord);
        updater.setWriteAllAreas(parser.isSet(QStringLiteral("force")));
        updater.setAllowOlder(parser.isSet(QStringLiteral("allow-older")));
        QObject::connect(&updater, &HeadlessUpdater::finished, &app, [&exitCode](int code) {
            exitCode = code;
            QCoreApplication::quit();
        });
        // While the device is being written, stopping would leave it half-written: the request is
        // refused with the dialog's words. Otherwise the run ends, and leaving the loop closes the
        // port in order.
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::received, &app, [&](int signalNumber) {
            if (updater.isWriting())
                err << UpdaterTexts::kMessages[UpdaterTexts::MsgPleaseWait] << Qt::endl;
            else
                updater.stop(signalNumber);
        });
        updater.start(image);
        app.exec();
        failure = updater.failure();
        cause = updater.cause();
    }
    // The result is told last, with the transport's verdict on the run.
    QString verdict;
    exitCode = transport->finished(exitCode, &verdict);
    if (!verdict.isEmpty())
        failure += (failure.isEmpty() ? QString() : QStringLiteral("\n")) + verdict;
    report->finished(exitCode, failure, cause);
    return exitCode;
}
