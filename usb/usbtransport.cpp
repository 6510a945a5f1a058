/*
 * Offers USB as a kind of transport: it declares the command-line options, builds a transport from
 * the parsed ones and describes the devices the driver finds. The record that kind returns carries
 * a create function, which runs once a command line has been parsed and passes the options on to
 * the new transport's driver. The interface choice is also kept in the transport, where
 * deviceDetails reads it.
 */
#include "usbtransport.h"

#include "driverinterface/model.h"
#include "usbdevicelayout.h"

#include <QTextStream>

namespace {

// Shared by the option list and by create, so that the name declared and the name looked up cannot
// drift apart.
const QString kInterface = QStringLiteral("usb-interface");
const QString kNoHotplug = QStringLiteral("usb-no-hotplug");
const QString kTakeMidiPort = QStringLiteral("usb-take-midi-port");

} // namespace

UsbTransport::UsbTransport(const QString &deviceLogPath)
    : m_driver(deviceLogPath)
{
}

TransportKind UsbTransport::kind()
{
    TransportKind kind;
    kind.name = QStringLiteral("usb");
    kind.what = QStringLiteral("a USB device");
    kind.options = {
        {kInterface, QStringLiteral("Speak to the device on USB interface N only, as its descriptors say or as MIDI or raw bytes."),
         QStringLiteral("N[:midi|:raw]")},
        {kNoHotplug, QStringLiteral("Find the device by searching alone, without hearing from the system when it comes and goes.")},
        {kTakeMidiPort, QStringLiteral("Open the device even while another program has its MIDI port open; that program loses the port.")},
    };
    kind.create = [](const QCommandLineParser &parser, const QString &deviceLogPath, QString *error) -> std::unique_ptr<Transport> {
        UsbLayout::InterfaceChoice choice;
        // Without the option the parser is not consulted for a value and choice keeps its
        // defaults: any interface, framed as described.
        if (parser.isSet(kInterface) && !UsbLayout::parseInterfaceChoice(parser.value(kInterface).toStdString(), &choice)) {
            *error = QStringLiteral("--usb-interface needs N, N:midi or N:raw, N an interface number");
            return nullptr;
        }
        auto transport = std::make_unique<UsbTransport>(deviceLogPath);
        transport->m_driver.setInterfaceChoice(choice);
        // The same choice the driver got, so that deviceDetails reports on each layout under the
        // choice in force.
        transport->m_choice = choice;
        transport->m_driver.setHotplug(!parser.isSet(kNoHotplug));
        transport->m_driver.setTakeMidiPort(parser.isSet(kTakeMidiPort));
        return transport;
    };
    return kind;
}

std::vector<DeviceDetails> UsbTransport::deviceDetails() const
{
    std::vector<DeviceDetails> details;
    for (const UsbDeviceLayout &layout : m_driver.layouts(Model::kVendorId, Model::kProductId)) {
        DeviceDetails device;
        device.place = layout.busPath;
        device.jsonKey = QStringLiteral("usb");
        device.json = DeviceLayout::toJson(layout, m_choice);
        QTextStream text(&device.text);
        DeviceLayout::print(layout, m_choice, text);
        device.choiceProblem = DeviceLayout::choiceProblem(layout, m_choice);
        details.push_back(std::move(device));
    }
    return details;
}
