/*
 * Offers the simulated driver to the program as a transport that can be chosen on the command
 * line. kind() returns a description with the option list and a factory; the factory runs later,
 * on the parsed options, turns them into a SimConfig and builds the transport around it.
 */
#include "simtransport.h"

#include "simoptions.h"

SimTransport::SimTransport(const SimConfig &config)
    : m_driver(config)
{
}

TransportKind SimTransport::kind()
{
    TransportKind kind;
    kind.name = QStringLiteral("simulator");
    kind.what = QStringLiteral("the simulated device");
    kind.selector = QStringLiteral("simulate");
    kind.help = QStringLiteral(
            "Simulation (no hardware needed): --simulate attaches a simulated KT48xvLQ that needs an\n"
            "update. --sim-fault KIND:CMD:N[:COUNT] disturbs the replies to the N-th request (counted\n"
            "from 1) of command CMD and the COUNT-1 after it; KIND is drop (no reply), status\n"
            "(a failure status), badlength (one byte too many), badstatus (a failure status, one\n"
            "byte too many), duplicate (sent twice), delay (6 s late) or vanish (the device leaves\n"
            "for good). writefail:N[:COUNT] fails the N-th write, latecompletion:N[:COUNT] completes\n"
            "the N-th write only after the device's reply to it, and noreturn:N keeps the device away\n"
            "after its N-th restart. The USB transfer faults (stall, error, errordata, short,\n"
            "overflow) need kt48xvlq-usbtestbed.");
    kind.options = QList<QCommandLineOption>{{kind.selector, QStringLiteral("Attach a simulated device instead of the USB device.")}}
            + SimOptions::deviceOptions();
    // Captures nothing, so the factory stays usable after kind() has returned. Null means that the
    // options were refused.
    kind.create = [](const QCommandLineParser &parser, const QString &deviceLogPath, QString *error) -> std::unique_ptr<Transport> {
        // The simulated driver has no USB transfers to fail.
        for (const QString &fault : parser.values(QStringLiteral("sim-fault"))) {
            // Comes before the config is filled: one USB fault among several values refuses the
            // whole start.
            if (SimConfig::isUsbFault(fault)) {
                *error = QStringLiteral("--sim-fault %1 needs the USB testbed (kt48xvlq-usbtestbed)").arg(fault);
                return nullptr;
            }
        }
        SimConfig config;
        if (!SimOptions::apply(parser, &config, error))
            return nullptr;
        // Set after apply(), so this path stands whatever apply() put into the config.
        config.deviceLogPath = deviceLogPath;
        return std::make_unique<SimTransport>(config);
    };
    return kind;
}
