// kt48xvlq-usbtestbed: runs a command against emulated KT48xvLQ USB devices. The devices live in
// a umockdev testbed; behind them the simulated driver's devices answer, as in --simulate.
#include "childcommand.h"
#include "preload.h"
#include "usbtestbed.h"

#include "sim/simconfig.h"
#include "sim/simdriver.h"
#include "sim/simoptions.h"
#include "tools/racecheck/deliberaterace.h"
#include "tools/simhost/cableplan.h"
#include "tools/simhost/report.h"
#include "tools/simhost/sysfsdescriptors.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Our own failures, as env and timeout report theirs; 126 and 127 mean the command could not run.
constexpr int kExitTestbedFailed = 125;
// The bound is inclusive: main accepts 1 to 16 and refuses 0 or 17 before anything is built from
// the count.
constexpr int kMaxDevices = 16;
// How often the bus follows the simulated devices while the command runs.
constexpr int kFollowIntervalMs = 5;

// A command line and the time it is due. In main, entry 0 is COMMAND with delay 0 and the --also
// commands follow in the order given; that order also decides which exit code wins.
struct Command
{
    qint64 delayMs = 0; // after the first command started
    // Program first, then its arguments. It is never empty in a command that runs, since parseAlso
    // and main both refuse an empty list, so the run loop can read arguments[0] without a check.
    QStringList arguments;
};

// "MS:COMMAND2", the command split into words at spaces outside double quotes.
bool parseAlso(const QString &value, Command *command)
{
    // Only the first colon separates, so later ones stay in the command: 250:sh -c "a:b" gives a
    // delay of 250 and the words sh, -c and a:b.
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    bool numberOk = false;
    command->delayMs = value.left(colon).toLongLong(&numberOk);
    command->arguments = QProcess::splitCommand(value.mid(colon + 1));
    // The checks come after command has been filled, so its contents count only when this returns
    // true. colon > 0 turns down both a missing colon (-1) and an empty number (0), and the delay
    // check turns down "-5:ls".
    return colon > 0 && numberOk && command->delayMs >= 0 && !command->arguments.isEmpty();
}

// Prints the message and hands back 125, but ends nothing itself. Code in main that must stop
// returns the value; the run loop drops it, so a failure there is reported and the other commands
// keep running.
int fail(const QString &message)
{
    QTextStream(stderr) << "kt48xvlq-usbtestbed: " << message << Qt::endl;
    return kExitTestbedFailed;
}

// The descriptors are read into a new object that options receives only on success, whereas the
// protocol is passed to the reader in place. After false, options must not be used; main gives up
// then.
bool useDescriptorFile(const QString &path, const QString &protocolInterface, TestbedOptions *options, QString *error)
{
    auto descriptors = std::make_shared<SysfsDescriptors>();
    if (!readDescribedDevice(path, protocolInterface, descriptors.get(), &options->protocol, error))
        return false;
    options->descriptors = descriptors;
    return true;
}

} // namespace

// Works in a fixed order: get under the preload, read and check all options, build the simulator
// and then the bus on top of it, run the commands while the bus follows the devices, write the
// report, and pick the exit code. Every option error returns before a device or a command exists.
int main(int argc, char *argv[])
{
    // This has to come before any other work, because the restart begins the program anew with the
    // same argv. The call returns only when the restart failed, so errno still holds the reason.
    if (!underPreload()) {
        restartUnderPreload(argv);
        return fail(QStringLiteral("cannot restart under %1: %2")
                            .arg(QLatin1String(kUmockdevPreload), QString::fromLocal8Bit(strerror(errno))));
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kt48xvlq-usbtestbed"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Runs COMMAND against emulated KT48xvLQ USB devices (vendor 0499, product 170f, unless\n"
            "--descriptors gives others) in a umockdev testbed; simulated devices answer behind them, as with\n"
            "kt48xvlq-update --simulate. A device that restarts leaves the bus and comes back with a new device\n"
            "number. The commands get KT48XVLQ_LOCK_DIR, a folder of this testbed's own, for their locks. Exits\n"
            "once every command has ended, with the first nonzero exit code among them (COMMAND's first, then\n"
            "each --also's in turn; 128 + N when signal N ended one), 125 when the testbed failed.\n"
            "--sim-fault also takes KIND:out|in:N[:COUNT], failing the N-th transfer on the messages' OUT\n"
            "endpoint, or the IN transfer that carries the start of the device's N-th message, and the COUNT-1\n"
            "transfers after it (counted from 1 per device, across restarts): stall (the endpoint\n"
            "stalls until the host clears the halt; IN bytes wait for after the clear), error (a protocol error,\n"
            "the bytes lost), errordata (the same after the first half of the bytes), short:out (completes\n"
            "having taken only the first half) or overflow:in (an overflow after the first half)."));
    parser.addHelpOption();
    // This only feeds the help text. The command itself is cut off at "--" before parsing and
    // never reaches the parser as a positional argument.
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("The command to run, after --."),
                                 QStringLiteral("-- COMMAND [ARGS...]"));
    parser.addOptions({
        {QStringLiteral("interface"),
         QStringLiteral("The interface that carries the messages: vendor (bulk endpoints, the bytes as they "
                        "are; the default), midi (a USB-MIDI streaming interface), both (midi, after a "
                        "vendor-specific bulk pair on endpoints 0x82/0x02 whose transfers all stall) or two-pairs "
                        "(one vendor-specific interface with a second bulk pair, 0x82/0x02, beside the first)."),
         QStringLiteral("KIND"), QStringLiteral("vendor")},
        {QStringLiteral("descriptors"),
         QStringLiteral("Instead of --interface: the devices show the descriptors in FILE, laid out as Linux sysfs "
                        "\"descriptors\" (the 18-byte device descriptor, then each configuration whole), ids "
                        "included; the first configuration is the active one. Transfers on endpoints the messages do "
                        "not use are taken in: OUT ones complete and count as misdirected (see --report), IN ones stay "
                        "pending. Isochronous endpoints carry nothing. SET_INTERFACE selects settings. A malformed "
                        "FILE is refused."),
         QStringLiteral("FILE")},
        {QStringLiteral("protocol-interface"),
         QStringLiteral("With --descriptors: the messages travel on interface N, on the IN and OUT endpoint of its "
                        "selected setting (paired as the USB service pairs them, else its first of each), as "
                        "USB-MIDI event packets (midi) or as they are (raw). Without a framing, as the service reads "
                        "that interface. Without this option: on the interface the service takes first, if it reads "
                        "MIDI there; otherwise on none."),
         QStringLiteral("N[:midi|:raw]")},
        {QStringLiteral("devices"), QStringLiteral("Emulate N devices (default 1)."), QStringLiteral("N"),
         QStringLiteral("1")},
        {QStringLiteral("no-access"),
         QStringLiteral("The device nodes may not be opened; as root, the commands run as user 65534.")},
        {QStringLiteral("hold"), QStringLiteral("Another program holds the devices: every claim is refused as busy.")},
        {QStringLiteral("also"),
         QStringLiteral("Also run COMMAND2 on the same bus, MS milliseconds after COMMAND started. COMMAND2 is one "
                        "argument, split into words at spaces; double quotes keep a word's spaces. May be given "
                        "more than once; at most %1 commands run at a time.").arg(ChildCommand::kMaxRunning),
         QStringLiteral("MS:COMMAND2")},
        {QStringLiteral("plug"),
         QStringLiteral("Device N (counted from 1, as --devices numbers them) is plugged in MS milliseconds after "
                        "COMMAND started, at its own place on the bus and with a new device number. A device "
                        "whose first --plug comes before any --unplug of it starts unplugged. May be given more "
                        "than once."),
         QStringLiteral("N:MS")},
        {QStringLiteral("unplug"),
         QStringLiteral("Device N leaves the bus MS milliseconds after COMMAND started, for good unless a later "
                        "--plug brings it back; a restart it was in is called off. It keeps its state. May be given "
                        "more than once."),
         QStringLiteral("N:MS")},
        {QStringLiteral("report"),
         QStringLiteral("When the commands have ended, write each device's mode, misdirected OUT bytes, versions "
                        "and flash, and the host's time from a reply to the next block request, to FILE."),
         QStringLiteral("FILE")},
    });
    // The simulator's options join the same parser, so they must be added before parse();
    // SimOptions::apply reads them back further down.
    SimOptions::addTo(&parser);

    // Our options end at "--"; everything after it is the command's.
    QStringList options = QCoreApplication::arguments();
    QStringList command;
    const qsizetype separator = options.indexOf(QStringLiteral("--"));
    // With "--devices 2 -- tool --report x", the parser gets the program name, --devices and 2,
    // and the command is tool --report x. Only the first "--" counts, so the command may have one
    // of its own. Without any, command stays empty and is refused below.
    if (separator >= 0) {
        command = options.mid(separator + 1);
        options = options.mid(0, separator);
    }
    // parse() instead of process(), since process() would read the whole command line and end the
    // program itself with its own exit code; here errors give 125.
    if (!parser.parse(options))
        return fail(parser.errorText());
    // parse() does not act on the help options, so they are answered here, ahead of the check for
    // a command, which lets --help work alone.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    // A positional argument here is a word before "--" that no option took, most often a command
    // given without the separator.
    if (command.isEmpty() || !parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("usage: kt48xvlq-usbtestbed [options] -- COMMAND [ARGS...]"));

    std::vector<Command> commands = {{0, command}};
    for (const QString &also : parser.values(QStringLiteral("also"))) {
        Command more;
        if (!parseAlso(also, &more))
            return fail(QStringLiteral("--also takes MS:COMMAND2, not \"%1\"").arg(also));
        commands.push_back(more);
    }

    TestbedOptions testbedOptions;
    QString error;
    const QString descriptorFile = parser.value(QStringLiteral("descriptors"));
    // A null string stands for an option that was not given; the isNull() check below relies on
    // it.
    const QString protocolInterface = parser.isSet(QStringLiteral("protocol-interface"))
                                              ? parser.value(QStringLiteral("protocol-interface"))
                                              : QString();
    // isSet() is needed because --interface has a default: its value is "vendor" even when nobody
    // gave it.
    if (!descriptorFile.isEmpty() && parser.isSet(QStringLiteral("interface")))
        return fail(QStringLiteral("--descriptors and --interface both describe the device; give one of them"));
    if (descriptorFile.isEmpty() && !protocolInterface.isNull())
        return fail(QStringLiteral("--protocol-interface needs --descriptors FILE"));
    const bool described = descriptorFile.isEmpty()
                                   ? useGeneratedLayout(parser.value(QStringLiteral("interface")), &testbedOptions, &error)
                                   : useDescriptorFile(descriptorFile, protocolInterface, &testbedOptions, &error);
    if (!described)
        return fail(error);
    testbedOptions.noAccess = parser.isSet(QStringLiteral("no-access"));
    testbedOptions.held = parser.isSet(QStringLiteral("hold"));
    // Root opens any node whatever its mode; only another user sees the mode apply.
    testbedOptions.openToOthers = testbedOptions.noAccess && geteuid() == 0;

    SimConfig config;
    bool numberOk = false;
    // Text that is no number leaves numberOk false. The count is checked before SimOptions::apply
    // and planCables, which both work on this config.
    config.deviceCount = parser.value(QStringLiteral("devices")).toInt(&numberOk);
    if (!numberOk || config.deviceCount < 1 || config.deviceCount > kMaxDevices)
        return fail(QStringLiteral("--devices takes a number from 1 to %1").arg(kMaxDevices));
    if (!SimOptions::apply(parser, &config, &error))
        return fail(error);
    // planCables may still change config, so it has to run before the simulator is built from it.
    std::vector<CableEvent> cableEvents;
    if (!planCables(parser, &config, &cableEvents, &error))
        return fail(error);

    // The simulator outlives the bus that holds its ports.
    SimDriver simulator(config);
    if (!simulator.logFileOpen())
        return fail(QStringLiteral("cannot write %1").arg(config.deviceLogPath));
    UsbTestbed testbed(&simulator, testbedOptions);
    if (!testbed.start(&error))
        return fail(error);

    const QStringList clientEnvironment = testbed.clientEnvironment();
    // children, started and commands share one index. All have their full size before the loop and
    // keep it.
    std::vector<ChildCommand> children(commands.size());
    std::vector<bool> started(commands.size(), false);
    // The first cable event not yet carried out. It only moves forward, so the events must be in
    // order of time: one listed behind a later event would wait for that one.
    std::size_t nextCableEvent = 0;
    QElapsedTimer clock;
    clock.start();
    // Each pass starts the commands that are due, looks for ended ones, then sleeps, moves cables
    // and syncs the bus. A command still waiting for its time keeps the loop going: if COMMAND
    // ends after 50 ms and an --also is due at 2000, the bus stays up until that one has run too.
    for (;;) {
        bool allEnded = true;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (!started[i] && clock.elapsed() >= commands[i].delayMs) {
                // Set before the attempt, so a command that cannot start is tried once and not
                // again on every pass.
                started[i] = true;
                // Without a copy the command is tried as it is, and its exec failure said.
                QStringList arguments = commands[i].arguments;
                const QString program = testbed.reachableProgram(arguments[0], &error);
                if (program.isEmpty())
                    fail(error);
                else
                    arguments[0] = program;
                if (!children[i].start(arguments, clientEnvironment, testbedOptions.openToOthers, &error))
                    fail(error);
            }
            // Kept apart from allEnded so that ended() is asked of every started child on each
            // pass, even when an earlier one is still running.
            const bool ended = started[i] && children[i].ended();
            allEnded = allEnded && ended;
        }
        // Leaves before the cables are looked at again, so events due after the last command has
        // ended are not carried out.
        if (allEnded)
            break;
        QThread::msleep(kFollowIntervalMs);
        // Runs before sync() so that the bus shows the change in the same pass. All events due by
        // now are applied first: an unplug at 101 and a plug at 103 can fall into one pass, with a
        // single sync after both.
        for (; nextCableEvent < cableEvents.size() && clock.elapsed() >= cableEvents[nextCableEvent].atMs; ++nextCableEvent)
            simulator.setPlugged(cableEvents[nextCableEvent].device, cableEvents[nextCableEvent].plugged);
        if (!testbed.sync(&error))
            fail(error);
    }
    // Written once no command is running, while the simulator and the testbed still exist to be
    // asked. A failed report returns 125, whatever the commands' own exit codes were.
    const QString reportPath = parser.value(QStringLiteral("report"));
    if (!reportPath.isEmpty()
        && !writeReport(reportPath, simulator, testbed.replyGaps(), testbed.misdirectedBytes(), &error))
        return fail(error);
    raceOnPurposeIfAsked();
    // Goes by the order of the commands, not by which ended first: codes 0, 3 and 1 give 3.
    for (const ChildCommand &child : children) {
        if (child.exitCode() != 0)
            return child.exitCode();
    }
    return 0;
}
