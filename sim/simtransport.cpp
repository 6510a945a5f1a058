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
    kind.options = QList<QCommandLineOption>{{kind.selector, QStringLiteral("Attach a simulated device instead of the USB device.")}}
            + SimOptions::deviceOptions();
    kind.create = [](const QCommandLineParser &parser, const QString &deviceLogPath, QString *error) -> std::unique_ptr<Transport> {
        // The simulated driver has no USB transfers to fail.
        for (const QString &fault : parser.values(QStringLiteral("sim-fault"))) {
            if (SimConfig::isUsbFault(fault)) {
                *error = QStringLiteral("--sim-fault %1 needs the USB testbed (kt48xvlq-usbtestbed)").arg(fault);
                return nullptr;
            }
        }
        SimConfig config;
        if (!SimOptions::apply(parser, &config, error))
            return nullptr;
        config.deviceLogPath = deviceLogPath;
        return std::make_unique<SimTransport>(config);
    };
    return kind;
}
