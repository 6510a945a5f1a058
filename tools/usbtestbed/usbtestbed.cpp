#include "usbtestbed.h"
#include "usbdescriptors.h"

#include "driverinterface/usbbulkport.h"
#include "sim/simconfig.h"
#include "sim/simdriver.h"
#include "tools/simhost/deviceserial.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBus = 1;
constexpr int kLastDeviceNumber = 127;

std::string sysfsPath(int index)
{
    return "/sys/devices/" + std::to_string(kBus) + "-" + std::to_string(index + 1);
}

QString fromGError(GError *error)
{
    const QString text = QString::fromUtf8(error ? error->message : "unknown error");
    g_clear_error(&error);
    return text;
}

} // namespace

bool useGeneratedLayout(const QString &kindName, TestbedOptions *options, QString *error)
{
    UsbInterfaceKind kind = UsbInterfaceKind::Vendor;
    if (kindName == QLatin1String("midi"))
        kind = UsbInterfaceKind::Midi;
    else if (kindName == QLatin1String("both"))
        kind = UsbInterfaceKind::Both;
    else if (kindName == QLatin1String("two-pairs"))
        kind = UsbInterfaceKind::TwoPairs;
    else if (kindName != QLatin1String("vendor")) {
        *error = QStringLiteral("--interface takes vendor, midi, both or two-pairs, not \"%1\"").arg(kindName);
        return false;
    }
    ByteVector bytes = UsbDescriptors::device();
    const ByteVector configuration = UsbDescriptors::configuration(kind);
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    auto descriptors = std::make_shared<SysfsDescriptors>();
    if (!parseSysfsDescriptors(bytes, descriptors.get(), error))
        return false;
    options->descriptors = descriptors;
    options->protocol = {UsbDescriptors::messageInterface(kind), UsbDescriptors::midiFraming(kind)};
    options->strayTransfersStall = true;
    return true;
}

UsbTestbed::UsbTestbed(SimDriver *simulator, const TestbedOptions &options)
    : m_simulator(simulator)
    , m_options(options)
{
}

UsbTestbed::~UsbTestbed()
{
    for (Slot &slot : m_slots) {
        if (slot.device) {
            slot.device->disconnect();
            m_unplugged.push_back(std::move(slot.device));
        }
    }
    // This stops umockdev's worker, though not at once: the devices' callbacks find them gone.
    if (m_testbed)
        g_object_unref(m_testbed);
    m_unplugged.clear();
}

bool UsbTestbed::start(QString *error)
{
    m_clientPreload = QStringLiteral(KT_CLIENT_PRELOAD);
    // Without it, a missing library would only be warned about and the commands would run anyway.
    if (access(QFile::encodeName(m_clientPreload).constData(), R_OK) != 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(m_clientPreload, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    // The command's own process makes its uevent socket here.
    if (m_options.openToOthers && chmod(m_root.c_str(), 01777) != 0) {
        *error = QStringLiteral("cannot open the testbed to other users: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (m_options.openToOthers) {
        m_clientPreload = copyForOthers(m_clientPreload, error);
        if (m_clientPreload.isEmpty() || !copySanitizerSuppressions(error))
            return false;
    }
    // Lock names stand for devices on this bus alone: a command on another testbed must not meet
    // them. Open to every user, as /run/lock is.
    m_lockDir = m_root + "/run/lock";
    if (g_mkdir_with_parents(m_lockDir.c_str(), 0755) != 0 || chmod(m_lockDir.c_str(), 01777) != 0) {
        *error = QStringLiteral("cannot make %1: %2")
                     .arg(QString::fromStdString(m_lockDir), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_slots.resize(std::size_t(m_simulator->deviceCount()));
    m_tallies = std::make_unique<DeviceTally[]>(m_slots.size());
    return sync(error);
}

bool UsbTestbed::sync(QString *error)
{
    bool ok = true;
    for (int i = 0; i < int(m_slots.size()); ++i) {
        Slot &slot = m_slots[std::size_t(i)];
        const int now = m_simulator->attachment(i);
        if (slot.device && now != slot.attachment)
            unplug(i);
        if (!slot.device && now >= 0 && now != slot.attachment)
            ok = plugIn(i, error) && ok;
    }
    return ok;
}

std::vector<std::uint64_t> UsbTestbed::misdirectedBytes() const
{
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 0; i < m_slots.size(); ++i)
        counts.push_back(m_tallies[i].misdirectedBytes.load());
    return counts;
}

QStringList UsbTestbed::clientEnvironment() const
{
    // Gives each client's uevent socket a name of its own (ueventsocket.cpp); it must come before umockdev's.
    return QStringList{QStringLiteral("LD_PRELOAD=%1:%2").arg(m_clientPreload, QString::fromLocal8Bit(getenv("LD_PRELOAD"))),
                       QStringLiteral("KT48XVLQ_LOCK_DIR=%1").arg(QString::fromStdString(m_lockDir))}
         + m_sanitizerOptions;
}

// A sanitizer that cannot read its suppressions file ends the process it runs in: for a command
// run as another user, the file named in its options must be one that user may read.
bool UsbTestbed::copySanitizerSuppressions(QString *error)
{
    static const QRegularExpression named(QStringLiteral("(^|[: ])suppressions=([^: ]+)"));
    for (const char *variable : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        QString options = QString::fromLocal8Bit(getenv(variable));
        const QRegularExpressionMatch match = named.match(options);
        if (!match.hasMatch())
            continue;
        const QString copy = copyForOthers(match.captured(2), error);
        if (copy.isEmpty())
            return false;
        options.replace(match.capturedStart(2), match.capturedLength(2), copy);
        m_sanitizerOptions << QStringLiteral("%1=%2").arg(QLatin1String(variable), options);
    }
    return true;
}

QString UsbTestbed::reachableProgram(const QString &command, QString *error)
{
    if (!m_options.openToOthers)
        return command;
    const QString program = command.contains(QLatin1Char('/')) ? command : QStandardPaths::findExecutable(command);
    // One that is not there is left for exec to report.
    if (program.isEmpty() || !QFileInfo(program).isFile())
        return command;
    return copyForOthers(program, error);
}

// A copy of file in a folder of its own inside the testbed, readable and runnable by everyone.
QString UsbTestbed::copyForOthers(const QString &file, QString *error)
{
    const QString folder = QStringLiteral("%1/bin/%2").arg(QString::fromStdString(m_root)).arg(m_copies++);
    const QString copy = folder + QLatin1Char('/') + QFileInfo(file).fileName();
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                           | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!QDir().mkpath(folder) || chmod(QFile::encodeName(folder).constData(), 0755) != 0
        || chmod(QFile::encodeName(folder + QStringLiteral("/..")).constData(), 0755) != 0 || !QFile::copy(file, copy)
        || !QFile::setPermissions(copy, permissions)) {
        *error = QStringLiteral("cannot copy %1 into the testbed for another user").arg(file);
        return QString();
    }
    return copy;
}

bool UsbTestbed::plugIn(int index, QString *error)
{
    Slot &slot = m_slots[std::size_t(index)];
    IUsbBulkPort *port = nullptr;
    // Gone again already: the next sync looks once more.
    if (FAILED(m_simulator->attachedPort(index, &port, &slot.attachment)))
        return true;
    if (m_nextDeviceNumber > kLastDeviceNumber) {
        port->Release();
        *error = QStringLiteral("no device numbers left on the bus for device %1").arg(index + 1);
        return false;
    }
    const int number = m_nextDeviceNumber++;
    char node[32];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBus, number);
    const std::string nodeFile = m_root + node;
    gchar *folder = g_path_get_dirname(nodeFile.c_str());
    g_mkdir_with_parents(folder, 0755);
    g_free(folder);

    const EmulatedIdentity identity{m_options.descriptors, m_options.protocol, m_options.strayTransfersStall,
                                  simDeviceSerial(index), m_options.held, m_simulator->config().usbFaults};
    auto device = std::make_unique<EmulatedDevice>(identity, &m_tallies[std::size_t(index)], &m_gaps);
    const bool started = device->start(nodeFile, m_options.noAccess ? 0000 : 0666, port, error);
    port->Release();
    if (!started)
        return false;
    // From here on the handler may be called: the device stays alive until the end either way.
    GError *gerror = nullptr;
    bool ok = umockdev_testbed_attach_ioctl(m_testbed, node, device->handler(), &gerror);
    if (!ok)
        *error = QStringLiteral("cannot attach to %1: %2").arg(QString::fromLatin1(node), fromGError(gerror));
    const std::string socket = m_root + "/ioctl" + node;
    if (ok && m_options.openToOthers && chmod(socket.c_str(), 0666) != 0) {
        *error = QStringLiteral("cannot open %1 to other users: %2")
                     .arg(QString::fromStdString(socket), QString::fromLocal8Bit(strerror(errno)));
        ok = false;
    }
    // Sends the "add" uevent itself, once the descriptors are in place.
    if (ok && !umockdev_testbed_add_from_string(m_testbed, sysfsRecord(index, number).c_str(), &gerror)) {
        *error = QStringLiteral("cannot add device %1: %2").arg(index + 1).arg(fromGError(gerror));
        ok = false;
    }
    if (!ok) {
        unlink(nodeFile.c_str());
        device->disconnect();
        m_unplugged.push_back(std::move(device));
        return false;
    }
    slot.device = std::move(device);
    slot.node = node;
    return true;
}

void UsbTestbed::unplug(int index)
{
    Slot &slot = m_slots[std::size_t(index)];
    // The uevent first: removed the other way round, the device would stay in libusb's list.
    const std::string path = sysfsPath(index);
    umockdev_testbed_uevent(m_testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, path.c_str());
    unlink((m_root + slot.node).c_str());
    slot.device->disconnect();
    m_unplugged.push_back(std::move(slot.device));
}

std::string UsbTestbed::sysfsRecord(int index, int deviceNumber) const
{
    std::string descriptors;
    char hex[3];
    for (std::uint8_t b : m_options.descriptors->bytes()) {
        snprintf(hex, sizeof hex, "%02x", b);
        descriptors += hex;
    }
    char numbers[160];
    snprintf(numbers, sizeof numbers,
             "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\n"
             "A: busnum=%d\\n\nA: devnum=%d\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n",
             kBus, deviceNumber, kBus, deviceNumber, kBus, deviceNumber, m_options.descriptors->vendorId(),
             m_options.descriptors->productId());
    // Attribute values end in a newline, as the kernel's do; "\\n" is the record's escape for it.
    return "P: " + sysfsPath(index).substr(4) + "\n"
           + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + numbers
           + "A: speed=12\\n\nA: bConfigurationValue=" + std::to_string(m_options.descriptors->configurationValue()) + "\\n\n"
           + "A: product=" + SimConfig().modelName + "\\n\nA: serial=" + simDeviceSerial(index) + "\\n\n"
           + "H: descriptors=" + descriptors + "\n";
}
