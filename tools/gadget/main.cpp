// kt48xvlq-gadget: the simulated KT48xvLQ devices served on a Linux kernel's USB gadgets, each
// behind a configfs gadget on a dummy UDC of its own, so that the kernel's host side sees real
// USB devices. The device side of scripts/kernelbed.
#include "devicebridge.h"

#include "sim/replygaps.h"
#include "sim/simconfig.h"
#include "sim/simdriver.h"
#include "sim/simoptions.h"
#include "sim/wholefile.h"
#include "tools/simhost/cableplan.h"
#include "tools/simhost/report.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/signalfd.h>

namespace {

// Our own failures, as kt48xvlq-usbtestbed reports its own.
constexpr int kExitGadgetFailed = 125;
constexpr int kMaxDevices = 4;
// How often the gadgets follow the simulated devices.
constexpr int kFollowIntervalMs = 5;

void say(const QString &message)
{
    QTextStream(stderr) << "kt48xvlq-gadget: " << message << Qt::endl;
}

int fail(const QString &message)
{
    say(message);
    return kExitGadgetFailed;
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGTERM and SIGINT are read from a signalfd. Blocked before any thread starts, they stay
    // blocked in the simulated driver's threads too.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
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
            "The host's hotplug is the kernel's: --sim-no-hotplug changes nothing the host sees. The USB transfer\n"
            "faults of --sim-fault need kt48xvlq-usbtestbed, and a write --sim-fault writefail refuses loses the\n"
            "host's bytes: the host's transfer has ended by then."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("devices"), QStringLiteral("Serve N devices, 1 to %1 (default 1).").arg(kMaxDevices),
         QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("interface"),
         QStringLiteral("How the messages reach the host: midi (f_midi, a USB-MIDI streaming interface the host's "
                        "snd-usb-audio binds; the default) or vendor (FunctionFS, a vendor-specific interface with "
                        "a bulk IN and a bulk OUT endpoint, the bytes as they are)."),
         QStringLiteral("KIND"), QStringLiteral("midi")},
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
                        "kt48xvlq-usbtestbed --report does. Its misdirected bytes are 0: the gadgets have no "
                        "endpoints beside the messages'. Its block gaps are measured here on the device's side, "
                        "from a reply handed towards the host (midi: into f_midi's buffer; vendor: taken by the "
                        "host's IN transfer) until the next block request arrived, and so include the bus's time."),
         QStringLiteral("FILE")},
    });
    SimOptions::addTo(&parser);
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("takes no arguments besides its options: %1")
                            .arg(parser.positionalArguments().join(QLatin1Char(' '))));

    const QString interface = parser.value(QStringLiteral("interface"));
    if (interface != QLatin1String("midi") && interface != QLatin1String("vendor"))
        return fail(QStringLiteral("--interface takes midi or vendor, not \"%1\"").arg(interface));
    const Gadget::Function function
            = interface == QLatin1String("midi") ? Gadget::Function::Midi : Gadget::Function::FunctionFs;
    SimConfig config;
    bool numberOk = false;
    config.deviceCount = parser.value(QStringLiteral("devices")).toInt(&numberOk);
    if (!numberOk || config.deviceCount < 1 || config.deviceCount > kMaxDevices)
        return fail(QStringLiteral("--devices takes a number from 1 to %1").arg(kMaxDevices));
    QString error;
    if (!SimOptions::apply(parser, &config, &error))
        return fail(error);
    if (!config.usbFaults.empty())
        return fail(QStringLiteral("the USB transfer faults of --sim-fault need kt48xvlq-usbtestbed"));
    std::vector<CableEvent> cableEvents;
    if (!planCables(parser, &config, &cableEvents, &error))
        return fail(error);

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
    std::vector<std::unique_ptr<DeviceBridge>> bridges;
    for (int device = 0; device < config.deviceCount; ++device) {
        bridges.push_back(std::make_unique<DeviceBridge>(&simulator, device, function, &gaps));
        if (!bridges.back()->start(&error))
            return fail(error);
    }

    bool failed = false;
    bool ready = false;
    QElapsedTimer sinceReady;
    std::size_t nextCableEvent = 0;
    const QString readyPath = parser.value(QStringLiteral("ready"));
    QTimer follower;
    follower.setInterval(kFollowIntervalMs);
    QObject::connect(&follower, &QTimer::timeout, [&] {
        for (; ready && nextCableEvent < cableEvents.size() && sinceReady.elapsed() >= cableEvents[nextCableEvent].atMs;
             ++nextCableEvent)
            simulator.setPlugged(cableEvents[nextCableEvent].device, cableEvents[nextCableEvent].plugged);
        QString followError;
        for (const std::unique_ptr<DeviceBridge> &bridge : bridges) {
            if (!bridge->follow(&followError)) {
                say(followError);
                failed = true;
            }
        }
        if (ready)
            return;
        for (int device = 0; device < config.deviceCount; ++device) {
            if (!config.unpluggedAtStart.count(device) && !bridges[std::size_t(device)]->isUp())
                return;
        }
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

    for (const std::unique_ptr<DeviceBridge> &bridge : bridges) {
        if (!bridge->stop(&error)) {
            say(error);
            failed = true;
        }
    }
    const QString reportPath = parser.value(QStringLiteral("report"));
    if (!reportPath.isEmpty() && !writeReport(reportPath, simulator, gaps, {}, &error))
        return fail(error);
    return failed ? kExitGadgetFailed : 0;
}
