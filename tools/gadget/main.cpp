// kt48xvlq-gadget: the simulated KT48xvLQ devices served on a Linux kernel's USB gadgets, each
// behind a configfs gadget on a dummy UDC of its own, so that the kernel's host side sees real
// USB devices. The device side of scripts/kernelbed.
#include "devicebridge.h"
#include "rawend.h"

#include "sim/replygaps.h"
#include "sim/simconfig.h"
#include "sim/simdriver.h"
#include "sim/simoptions.h"
#include "sim/wholefile.h"
#include "tools/simhost/cableplan.h"
#include "tools/simhost/devicetally.h"
#include "tools/simhost/report.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

#include <sys/signalfd.h>

namespace {

// Our own failures, as kt48xvlq-usbtestbed reports its own.
constexpr int kExitGadgetFailed = 125;
// Each configfs device makes two ALSA cards, one on each side, of the 32 a system may have.
constexpr int kMaxGadgetDevices = 4;
// Raw devices get a higher limit than configfs ones because raw_gadget makes no ALSA card on the
// device side.
constexpr int kMaxRawDevices = 16;
// How often the gadgets follow the simulated devices.
constexpr int kFollowIntervalMs = 5;

// Qt::endl flushes, so a message is out at once even if the process ends right after it.
void say(const QString &message)
{
    QTextStream(stderr) << "kt48xvlq-gadget: " << message << Qt::endl;
}

// Only reports and hands back the code. The caller in main() has to return it, so that the
// destructors of main()'s locals still run, among them those of bridges already started.
int fail(const QString &message)
{
    say(message);
    return kExitGadgetFailed;
}

} // namespace

// Runs in fixed stages: block the signals, check the options, plan the cables, start the simulator
// and then the bridges, follow them in the event loop, stop the bridges, write the report. Nothing
// touches a UDC until every option has been checked, so a bad command line ends with 125 and
// leaves no device on the bus.
int main(int argc, char *argv[])
{
    // SIGTERM and SIGINT are read from a signalfd. Blocked before any thread starts, they stay
    // blocked in the simulated driver's threads too.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A signalfd only receives signals that are blocked. Left unblocked, SIGTERM would end the
    // process by its default action, with no gadget unbound and no report written.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kt48xvlq-gadget"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Serves simulated KT48xvLQ devices (vendor 0499, product 170f, serial KT0001 and on) on this Linux\n"
            "kernel's USB gadgets, as kt48xvlq-usbtestbed does on its emulated bus: device K behind the configfs\n"
            "gadget kt<K> on the UDC dummy_udc.<K-1> (dummy_hcd loaded with num=N or more, libcomposite,\n"
            "usb_f_midi or usb_f_fs, configfs mounted at /sys/kernel/config; as root). A device that restarts\n"
            "is unbound and bound again, leaving the host's bus and coming back with a new address. Runs until\n"
            "SIGTERM or SIGINT, then unbinds the gadgets and exits, 0 unless it failed: 125 after a one-line\n"
            "message when a gadget could not be set up, bound or unbound.\n"
            "With --descriptors, each device is the whole USB device on /dev/raw-gadget (raw_gadget loaded):\n"
            "this program answers every control request from the descriptor file, and carries the messages as\n"
            "kt48xvlq-usbtestbed does on its emulated bus.\n"
            "The host's hotplug is the kernel's: --sim-no-hotplug changes nothing the host sees. Of the USB\n"
            "transfer faults of --sim-fault, only stall:out|in:N (COUNT 1) can be made here, with --descriptors:\n"
            "dummy_hcd clears a halt without telling the device, so stalls in a row cannot be counted; the\n"
            "others need kt48xvlq-usbtestbed. A write --sim-fault writefail refuses loses the host's bytes: the\n"
            "host's transfer has ended by then."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("devices"),
         QStringLiteral("Serve N devices, 1 to %1, or to %2 with --descriptors (default 1, or the number of "
                        "--descriptors files).").arg(kMaxGadgetDevices).arg(kMaxRawDevices),
         QStringLiteral("N")},
        {QStringLiteral("interface"),
         QStringLiteral("How the messages reach the host: midi (f_midi, a USB-MIDI streaming interface the host's "
                        "snd-usb-audio binds; the default) or vendor (FunctionFS, a vendor-specific interface with "
                        "a bulk IN and a bulk OUT endpoint, the bytes as they are)."),
         QStringLiteral("KIND"), QStringLiteral("midi")},
        {QStringLiteral("descriptors"),
         QStringLiteral("Instead of --interface: device K shows the K-th FILE, laid out as Linux sysfs "
                        "\"descriptors\" (the 18-byte device descriptor, then each configuration whole), ids "
                        "included, on raw_gadget; one FILE alone is every device's. The first configuration is the "
                        "one the host may choose. OUT transfers on endpoints the messages do not use complete and "
                        "count as misdirected (see --report); IN ones stay pending; isochronous endpoints are not "
                        "enabled. A malformed FILE is refused. May be given more than once."),
         QStringLiteral("FILE")},
        {QStringLiteral("protocol-interface"),
         QStringLiteral("With --descriptors: the messages travel on interface N, as kt48xvlq-usbtestbed "
                        "--protocol-interface says; without it, on the interface the service takes first if it "
                        "reads MIDI there, otherwise on none."),
         QStringLiteral("N[:midi|:raw]")},
        {QStringLiteral("ready"),
         QStringLiteral("Write FILE once every device present at the start is bound and the host has configured it."),
         QStringLiteral("FILE")},
        {QStringLiteral("plug"),
         QStringLiteral("Device N (counted from 1) is plugged in MS milliseconds after the devices present at the "
                        "start were ready (see --ready), and comes to the host as a new device. A device whose "
                        "first --plug comes before any --unplug of it starts unplugged. May be given more than once."),
         QStringLiteral("N:MS")},
        {QStringLiteral("unplug"),
         QStringLiteral("Device N leaves the bus MS milliseconds after the devices were ready, for good unless a "
                        "later --plug brings it back; a restart it was in is called off. It keeps its state. May "
                        "be given more than once."),
         QStringLiteral("N:MS")},
        {QStringLiteral("report"),
         QStringLiteral("At SIGTERM or SIGINT, write each device's mode, versions and flash to FILE, as "
                        "kt48xvlq-usbtestbed --report does. Its misdirected bytes are 0 but with --descriptors: "
                        "the configfs gadgets have no endpoints beside the messages'. Its block gaps are measured here on the device's side, "
                        "from a reply handed towards the host (midi: into f_midi's buffer; vendor: taken by the "
                        "host's IN transfer) until the next block request arrived, and so include the bus's time."),
         QStringLiteral("FILE")},
    });
    SimOptions::addTo(&parser);
    // parse() rather than process(): process() would end the program itself with its own exit
    // code, while a bad option here has to end with 125 like the other failures.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    // parse() does not act on the help option, so it is handled here, before the other checks:
    // --help wins over a wrong value elsewhere on the line.
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("takes no arguments besides its options: %1")
                            .arg(parser.positionalArguments().join(QLatin1Char(' '))));

    // Holds "midi" when the option was not given, from the default declared above; isSet() below
    // still tells the two cases apart.
    const QString interface = parser.value(QStringLiteral("interface"));
    if (interface != QLatin1String("midi") && interface != QLatin1String("vendor"))
        return fail(QStringLiteral("--interface takes midi or vendor, not \"%1\"").arg(interface));
    const QStringList descriptorFiles = parser.values(QStringLiteral("descriptors"));
    const bool raw = !descriptorFiles.isEmpty();
    // isSet() is false for a default value, so only an --interface really typed clashes with
    // --descriptors.
    if (raw && parser.isSet(QStringLiteral("interface")))
        return fail(QStringLiteral("--descriptors and --interface both describe the device; give one of them"));
    if (!raw && parser.isSet(QStringLiteral("protocol-interface")))
        return fail(QStringLiteral("--protocol-interface needs --descriptors FILE"));
    SimConfig config;
    const int maxDevices = raw ? kMaxRawDevices : kMaxGadgetDevices;
    // Stays true when --devices is absent, since toInt() is then not called and the count comes
    // from the files.
    bool numberOk = true;
    // Without --devices, three files give 3 devices and no file gives max(1, 0) = 1. The limit
    // below applies to this derived count too: 17 files are refused although --devices was never
    // typed.
    config.deviceCount = parser.isSet(QStringLiteral("devices")) ? parser.value(QStringLiteral("devices")).toInt(&numberOk)
                                                                 : std::max<int>(1, int(descriptorFiles.size()));
    if (!numberOk || config.deviceCount < 1 || config.deviceCount > maxDevices)
        return fail(QStringLiteral("--devices takes a number from 1 to %1").arg(maxDevices));
    // One file may serve any number of devices, but several must match the count: 2 files for 3
    // devices are refused, as the third would have none of its own.
    if (descriptorFiles.size() > 1 && descriptorFiles.size() != config.deviceCount)
        return fail(QStringLiteral("%1 --descriptors files for %2 devices: give one, or one for each device")
                            .arg(descriptorFiles.size())
                            .arg(config.deviceCount));
    QString error;
    if (!SimOptions::apply(parser, &config, &error))
        return fail(error);
    // True for an empty list, so a run without transfer faults passes in either mode. Without
    // --descriptors a single transfer fault is enough to be refused, as only RawEnd can make one.
    if (!std::all_of(config.usbFaults.begin(), config.usbFaults.end(), [raw](const UsbTransferFault &fault) {
            return raw && RawEnd::supports(fault);
        }))
        return fail(QStringLiteral("of the USB transfer faults of --sim-fault, only stall:out|in:N, with --descriptors, "
                                   "can be made here; the others need kt48xvlq-usbtestbed"));
    std::vector<DeviceShape> shapes(std::size_t(config.deviceCount));
    const QString protocolInterface = parser.isSet(QStringLiteral("protocol-interface"))
                                              ? parser.value(QStringLiteral("protocol-interface"))
                                              : QString();
    // Builds what each bridge needs to know of its device. A configfs device is done once its
    // function is chosen; a raw one also gets its descriptors, the place of the protocol and the
    // transfer faults.
    for (std::size_t device = 0; device < shapes.size(); ++device) {
        DeviceShape &shape = shapes[device];
        shape.function = interface == QLatin1String("midi") ? Gadget::Function::Midi : Gadget::Function::FunctionFs;
        if (!raw)
            continue;
        // Shared, because the end that serves the device keeps its own reference to the
        // descriptors, which its threads read.
        auto descriptors = std::make_shared<SysfsDescriptors>();
        // With one file the last index is 0, so each device takes file 0. With three files for
        // three devices the indexes are 0, 1 and 2.
        const QString &file = descriptorFiles[qsizetype(std::min(device, std::size_t(descriptorFiles.size() - 1)))];
        if (!readDescribedDevice(file, protocolInterface, descriptors.get(), &shape.protocol, &error))
            return fail(error);
        shape.descriptors = descriptors;
        shape.faults = config.usbFaults;
    }
    std::vector<CableEvent> cableEvents;
    // Has to come before the simulator is built, because it also fills in config, which the
    // simulator is constructed from. The devices that start unplugged are read from config again
    // when the follower waits for readiness.
    if (!planCables(parser, &config, &cableEvents, &error))
        return fail(error);

    // A signal that arrives during the set-up below stays pending in this descriptor. The notifier
    // sees it as soon as the event loop runs, so the program then leaves through the normal stop
    // and report.
    const int signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0)
        return fail(QStringLiteral("cannot take SIGTERM and SIGINT through a signalfd"));
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // The simulator outlives the bridges that hold its ports, the gaps the bridges that feed them.
    SimDriver simulator(config);
    if (!simulator.logFileOpen())
        return fail(QStringLiteral("cannot write %1").arg(config.deviceLogPath));
    ReplyGaps gaps;
    // Allocated once at its final size, so the address handed to each bridge stays valid; an array
    // that grew would move the tallies.
    const auto tallies = std::make_unique<DeviceTally[]>(std::size_t(config.deviceCount));
    std::vector<std::unique_ptr<DeviceBridge>> bridges;
    // Devices are started in order, and the first failure ends the program. The bridges made so
    // far, including the one that failed, are destroyed on the way out.
    for (int device = 0; device < config.deviceCount; ++device) {
        bridges.push_back(std::make_unique<DeviceBridge>(&simulator, device, shapes[std::size_t(device)],
                                                         &tallies[std::size_t(device)], &gaps));
        if (!bridges.back()->start(&error))
            return fail(error);
    }

    // Once set it stays set: a failure while running is reported and turns the exit code into 125,
    // but the other devices go on being served until the signal.
    bool failed = false;
    // Changes to true once and never back. A device that restarts later does not make the program
    // unready, nor does it restart the clock for the cable events.
    bool ready = false;
    QElapsedTimer sinceReady;
    std::size_t nextCableEvent = 0;
    const QString readyPath = parser.value(QStringLiteral("ready"));
    QTimer follower;
    follower.setInterval(kFollowIntervalMs);
    // Runs on the main thread. It captures main()'s locals by reference, which holds because they
    // all outlive app.exec(), the only place where the timer fires.
    QObject::connect(&follower, &QTimer::timeout, [&] {
        // Makes every event that is due, in list order, and stops at the first that is not. With
        // events at 100, 100 and 250 ms, a tick at 102 ms makes the first two and leaves the
        // third. Before readiness none is made, as the clock has not started.
        for (; ready && nextCableEvent < cableEvents.size() && sinceReady.elapsed() >= cableEvents[nextCableEvent].atMs;
             ++nextCableEvent)
            simulator.setPlugged(cableEvents[nextCableEvent].device, cableEvents[nextCableEvent].plugged);
        QString followError;
        // Comes after the cable events, so that a plug or unplug made in this tick is already seen
        // by the bridges. One bridge's failure does not keep the rest from being followed.
        for (const std::unique_ptr<DeviceBridge> &bridge : bridges) {
            if (!bridge->follow(&followError)) {
                say(followError);
                failed = true;
            }
        }
        if (ready)
            return;
        // All devices present at the start have to be up in the same tick. Those that start
        // unplugged are skipped, since they cannot come up before their --plug, whose time only
        // counts from readiness.
        for (int device = 0; device < config.deviceCount; ++device) {
            if (!config.unpluggedAtStart.count(device) && !bridges[std::size_t(device)]->isUp())
                return;
        }
        // Set before the file is written, so a failed write is reported once and not tried again
        // at each tick. The cable events' milliseconds count from here, the first being looked at
        // in the next tick.
        ready = true;
        sinceReady.start();
        QString reason;
        if (!readyPath.isEmpty() && !writeWholeFile(readyPath, "ready\n", &reason)) {
            say(QStringLiteral("cannot write %1: %2").arg(readyPath, reason));
            failed = true;
        }
    });
    follower.start();
    app.exec();

    // Stopped before the report is written, so that no bridge is still adding to the tallies or
    // gaps while they are read. A bridge that cannot be stopped does not hold up the others.
    for (const std::unique_ptr<DeviceBridge> &bridge : bridges) {
        if (!bridge->stop(&error)) {
            say(error);
            failed = true;
        }
    }
    const QString reportPath = parser.value(QStringLiteral("report"));
    std::vector<std::uint64_t> misdirected;
    for (int device = 0; device < config.deviceCount; ++device)
        misdirected.push_back(tallies[std::size_t(device)].misdirectedBytes);
    // Written even after an earlier failure, so a run that ends with 125 can still leave its
    // report.
    if (!reportPath.isEmpty() && !writeReport(reportPath, simulator, gaps, misdirected, &error))
        return fail(error);
    return failed ? kExitGadgetFailed : 0;
}
