/*
 * Builds a USB gadget through configfs, binds it to a dummy UDC and takes it apart again. create()
 * makes the folders, attributes and function link, and for FunctionFS also the mount, recording
 * each folder, link and mount in m_made once it exists. bind() and unbind() then write the
 * gadget's UDC attribute, and may alternate as often as the device comes and goes. The destructor
 * unbinds if needed and undoes m_made backwards, which also cleans up after a create() that
 * stopped halfway.
 */
#include "gadget.h"

#include "sim/simconfig.h"
#include "tools/simhost/deviceserial.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kGadgetRoot = QStringLiteral("/sys/kernel/config/usb_gadget");

// Pads to four digits: 0x0200 becomes "200", then "0200", and is written as "0x0200".
QByteArray hex16(std::uint16_t value)
{
    return "0x" + QByteArray::number(value, 16).rightJustified(4, '0');
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

// The index counts from 0 and the names from 1, so index 0 owns the folder kt1.
Gadget::Gadget(int index, Function function)
    : m_index(index)
    , m_function(function)
    , m_root(QStringLiteral("%1/kt%2").arg(kGadgetRoot).arg(index + 1))
{
}

Gadget::~Gadget()
{
    QString ignored;
    if (m_bound)
        unbind(&ignored);
    // Newest first, because configfs refuses to remove a folder that is still linked or has
    // folders made inside it. With FunctionFS the order is mount, mount point, link, function,
    // configuration, strings, gadget. Attribute files need no step of their own, since configfs
    // drops them with their folder. Failures are passed over so that the remaining entries still
    // get their turn.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        const QByteArray path = encoded(it->path);
        switch (it->kind) {
        case Made::Folder:
            rmdir(path.constData());
            break;
        case Made::Link:
            unlink(path.constData());
            break;
        case Made::Mount:
            umount(path.constData());
            break;
        }
    }
}

bool Gadget::create(QString *error)
{
    // Checked up front so that the usual setup mistakes get one message naming them, instead of a
    // bare failure from the first mkdir.
    if (access(encoded(kGadgetRoot).constData(), W_OK) != 0) {
        *error = QStringLiteral("cannot write %1 (configfs mounted at /sys/kernel/config, libcomposite loaded, "
                                "running as root?): %2").arg(kGadgetRoot, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Default-constructed, just to read the default model name for the product string.
    const SimConfig identity;
    const QString strings = m_root + QStringLiteral("/strings/0x409");
    const QString configuration = m_root + QStringLiteral("/configs/c.1");
    const bool midi = m_function == Function::Midi;
    const QString function = m_root + (midi ? QStringLiteral("/functions/midi.usb0")
                                            : QStringLiteral("/functions/ffs.kt%1").arg(m_index + 1));
    // The ids, strings and power of the device kt48xvlq-usbtestbed emulates.
    bool ok = makeFolder(m_root, error)
              && writeAttribute(m_root + QStringLiteral("/idVendor"), hex16(SimConfig::kVendorId), error)
              && writeAttribute(m_root + QStringLiteral("/idProduct"), hex16(SimConfig::kProductId), error)
              && writeAttribute(m_root + QStringLiteral("/bcdUSB"), hex16(0x0200), error)
              && writeAttribute(m_root + QStringLiteral("/bcdDevice"), hex16(0x0100), error)
              && makeFolder(strings, error)
              && writeAttribute(strings + QStringLiteral("/manufacturer"), "kt48xvlq-gadget", error)
              && writeAttribute(strings + QStringLiteral("/product"), QByteArray::fromStdString(identity.modelName), error)
              && writeAttribute(strings + QStringLiteral("/serialnumber"),
                                QByteArray::fromStdString(simDeviceSerial(m_index)), error)
              && makeFolder(configuration, error)
              && writeAttribute(configuration + QStringLiteral("/MaxPower"), "100", error)
              && makeFolder(function, error);
    // These have to be set before the link below: the MIDI function refuses changes once it
    // belongs to a configuration.
    if (ok && midi) {
        ok = writeAttribute(function + QStringLiteral("/id"), midiCardId().toLatin1(), error)
             && writeAttribute(function + QStringLiteral("/in_ports"), "1", error)
             && writeAttribute(function + QStringLiteral("/out_ports"), "1", error);
    }
    // The link takes the last part of the function's path, so .../functions/ffs.kt1 is linked as
    // .../configs/c.1/ffs.kt1.
    const QString link = configuration + QLatin1Char('/') + function.section(QLatin1Char('/'), -1);
    if (ok && symlink(encoded(function).constData(), encoded(link).constData()) != 0) {
        *error = QStringLiteral("cannot link %1 into %2: %3").arg(function, configuration, QString::fromLocal8Bit(strerror(errno)));
        ok = false;
    }
    // Recorded only after symlink() succeeded, so the destructor does not unlink something this
    // object did not make.
    if (ok)
        m_made.push_back({Made::Link, link});
    if (ok && !midi) {
        const QString mountPoint = functionFsPath();
        // FunctionFS finds its instance by the mount's source name, which must therefore match the
        // part after "ffs." in the function folder: kt1 for ffs.kt1. That folder has to exist
        // before the mount.
        const QByteArray instance = QStringLiteral("kt%1").arg(m_index + 1).toLatin1();
        ok = makeFolder(mountPoint, error);
        if (ok && mount(instance.constData(), encoded(mountPoint).constData(), "functionfs", 0, nullptr) != 0) {
            *error = QStringLiteral("cannot mount FunctionFS %1 at %2: %3")
                             .arg(QString::fromLatin1(instance), mountPoint, QString::fromLocal8Bit(strerror(errno)));
            ok = false;
        }
        if (ok)
            m_made.push_back({Made::Mount, mountPoint});
    }
    return ok;
}

// Needs a finished create(), and for FunctionFS also the descriptors and strings already written
// to ep0, as the kernel refuses the bind without them.
bool Gadget::bind(QString *error)
{
    if (!writeAttribute(m_root + QStringLiteral("/UDC"), udcName().toLatin1(), error))
        return false;
    m_bound = true;
    return true;
}

bool Gadget::unbind(QString *error)
{
    // A newline alone: configfs takes an empty name as "no UDC".
    if (!writeAttribute(m_root + QStringLiteral("/UDC"), "\n", error))
        return false;
    // Reached only when the write was taken. After a failure m_bound stays true, so the destructor
    // tries the unbind again.
    m_bound = false;
    return true;
}

// Reads the controller's state afresh at each call. The text ends in a newline, hence the trim; a
// file that cannot be opened counts as not configured.
bool Gadget::isConfigured() const
{
    QFile state(QStringLiteral("/sys/class/udc/%1/state").arg(udcName()));
    return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "configured";
}

// create() writes this id into the function and the bridge hands the same one to MidiEnd, so both
// sides name the same card.
QString Gadget::midiCardId() const
{
    // ALSA drops '_' from card ids; this one is taken as it is.
    return QStringLiteral("ktgadget%1").arg(m_index + 1);
}

// Shared by create(), which mounts here, and by the bridge, whose FfsEnd opens the endpoint files
// below it.
QString Gadget::functionFsPath() const
{
    return QStringLiteral("/dev/ffs-kt%1").arg(m_index + 1);
}

// A folder that already exists is an error, not a success. That way m_made lists only folders made
// here, and the destructor leaves those of another process alone.
bool Gadget::makeFolder(const QString &path, QString *error)
{
    if (mkdir(encoded(path).constData(), 0755) != 0) {
        *error = errno == EEXIST ? QStringLiteral("%1 exists already, left by another kt48xvlq-gadget?").arg(path)
                                 : QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_made.push_back({Made::Folder, path});
    return true;
}

// The value must go in a single write, since configfs treats each write as a whole value; a short
// count is therefore reported as a failure and not continued.
bool Gadget::writeAttribute(const QString &path, const QByteArray &value, QString *error)
{
    const int fd = open(encoded(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // configfs takes the value, or refuses it, at the write.
    const ssize_t written = write(fd, value.constData(), std::size_t(value.size()));
    // Taken before close(), which may change errno.
    const QString reason = written < 0 ? QString::fromLocal8Bit(strerror(errno)) : QStringLiteral("only part of it was taken");
    close(fd);
    if (written == value.size())
        return true;
    *error = QStringLiteral("cannot write \"%1\" to %2: %3").arg(QString::fromLatin1(value.trimmed()), path, reason);
    return false;
}

// Uses the index unshifted, unlike the other names: the gadget kt2 has index 1 and sits on
// dummy_udc.1. Each device thus needs a dummy controller of its own, or its bind fails.
QString Gadget::udcName() const
{
    return QStringLiteral("dummy_udc.%1").arg(m_index);
}
