#include "usbbus.h"

#include "tools/usbtestbed/usbtestbed.h"
#include "usb/usbdriver.h"

#include <QFile>

namespace {

// As often as the testbed program follows its devices.
constexpr int kFollowIntervalMs = 5;

} // namespace

UsbBus::UsbBus(const SimConfig &config)
    : simulator(config)
{
    QObject::connect(&m_follower, &QTimer::timeout, &m_follower, [this] {
        if (m_followError.isEmpty())
            m_testbed->sync(&m_followError);
    });
}

// The driver lets go of its devices before the bus goes.
UsbBus::~UsbBus()
{
    m_follower.stop();
    m_usb.reset();
    m_testbed.reset();
}

bool UsbBus::start(const QString &layout, QString *error)
{
    TestbedOptions options;
    if (!useGeneratedLayout(layout, &options, error))
        return false;
    m_testbed = std::make_unique<UsbTestbed>(&simulator, options);
    if (!m_testbed->start(error))
        return false;
    // libusb looks for devices on the bus that is there when it starts.
    m_usb = std::make_unique<UsbDriver>(m_logDir.filePath(QStringLiteral("host.log")));
    if (!m_usb->isAvailable()) {
        *error = m_usb->failure();
        return false;
    }
    m_usb->install();
    m_follower.start(kFollowIntervalMs);
    return true;
}

QStringList UsbBus::hostLog() const
{
    QFile file(m_logDir.filePath(QStringLiteral("host.log")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
