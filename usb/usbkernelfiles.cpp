/*
 * Reads small files and links under sysfs and /proc and turns them into device addresses, driver
 * names and a list of programs, which can be put into words for a person. The queries list a
 * directory and drop entries that do not fit: a file that cannot be opened reads as empty and a
 * malformed number as -1, so one bad entry is left out without ending the search. Nothing is kept
 * between calls.
 */
#include "usbkernelfiles.h"

#include "platform/buspath.h"
#include "platform/printabletext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace UsbKernelFiles {

namespace {

// Far more than the kernel writes to any of these files.
constexpr qint64 kMaxSmallFile = 64;
constexpr qint64 kMaxMidiFile = 64 * 1024;
constexpr int kMaxDriverName = 64;
constexpr int kMaxUsers = 16;

QByteArray readBounded(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Reads up to limit without asking for the size, which files under /proc and /sys do not
    // report truly; a longer file is cut.
    return file.read(limit);
}

// Digits alone, no sign or space, at most maxDigits of them; -1 otherwise.
qint64 numberIn(QStringView text, int maxDigits)
{
    if (text.isEmpty() || text.size() > maxDigits)
        return -1;
    // At most ten digits are asked for here, so value stays far below the qint64 limit. "169"
    // grows as 1, 16, 169.
    qint64 value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// "card0" to "card255", not the links named by the cards' ids.
bool isNumbered(const QString &name, QLatin1String stem)
{
    return name.startsWith(stem) && numberIn(QStringView(name).mid(stem.size()), 3) >= 0;
}

// usbbus reads "001/002": the bus number, then the device address.
bool isAtBus(const QByteArray &usbbus, int bus, int address)
{
    const QString text = QString::fromLatin1(usbbus).trimmed();
    const int slash = text.indexOf(QLatin1Char('/'));
    // Numbers are compared, not text, so "001/002" matches bus 1 and address 2. A malformed part
    // gives -1, which is no real device's number.
    return slash > 0 && numberIn(QStringView(text).left(slash), 3) == bus
            && numberIn(QStringView(text).mid(slash + 1), 3) == address;
}

// "  Owner PID    : 169": the pid, or -1 for any other line.
qint64 ownerIn(QStringView line)
{
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0 || line.left(colon).trimmed() != QLatin1String("Owner PID"))
        return -1;
    const qint64 pid = numberIn(line.mid(colon + 1).trimmed(), 10);
    // Ten digits can reach 9999999999, so a pid past 2147483647 is refused here; -1 from numberIn
    // passes through unchanged.
    return pid <= std::numeric_limits<qint32>::max() ? pid : -1;
}

QString nameOf(const QString &procRoot, qint64 pid)
{
    if (pid <= 0)
        return QString();
    // A process that has ended since leaves no comm to open, which also gives an empty name.
    const QByteArray comm = readBounded(procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/comm"), kMaxSmallFile);
    return printableText(QString::fromUtf8(comm).trimmed());
}

} // namespace

bool deviceAddresses(const QString &sysRoot, std::set<DeviceAddress> *found)
{
    found->clear();
    const QDir devices(sysRoot + QStringLiteral("/bus/usb/devices"));
    if (!devices.exists())
        return false;
    for (const QString &name : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Interfaces ("1-1:1.0") sit beside the devices.
        if (name.contains(QLatin1Char(':')))
            continue;
        const auto numberOf = [&](const char *attribute) {
            const QString text = QString::fromLatin1(readBounded(devices.filePath(name + QLatin1Char('/') + QLatin1String(attribute)), kMaxSmallFile));
            return numberIn(QStringView(text).trimmed(), 3);
        };
        const qint64 bus = numberOf("busnum");
        const qint64 address = numberOf("devnum");
        // A device unplugged between the listing and the reads gives -1 and is left out.
        if (bus > 0 && address > 0)
            found->insert({int(bus), int(address)});
    }
    return true;
}

std::map<int, QString> boundDrivers(const QString &sysRoot, const QString &busPath)
{
    std::map<int, QString> drivers;
    // busPath becomes part of a wildcard filter below, so it is checked first; one that fails
    // gives an empty map.
    if (!isBusPath(busPath))
        return drivers;
    // Each interface of the active configuration is listed as "1-1.4:1.0", configuration then number.
    const QDir devices(sysRoot + QStringLiteral("/bus/usb/devices"));
    const QString prefix = busPath + QLatin1Char(':');
    for (const QString &name : devices.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QStringView numbers = QStringView(name).mid(prefix.size());
        const qsizetype dot = numbers.indexOf(QLatin1Char('.'));
        // For "1-1.4:1.0" the prefix is "1-1.4:", numbers is "1.0" and dot is 1, so the
        // configuration "1" is only checked and the interface is 0.
        const qint64 interface = dot > 0 && numberIn(numbers.left(dot), 3) >= 0 ? numberIn(numbers.mid(dot + 1), 3) : -1;
        // Three digits allow up to 999, but an interface number is one byte in USB.
        if (interface < 0 || interface > 255)
            continue;
        // The link ends in the driver's name; with no driver bound there is no link, and both
        // target and driver come out empty.
        const QString target = QFileInfo(devices.filePath(name) + QStringLiteral("/driver")).symLinkTarget();
        const QString driver = QFileInfo(target).fileName();
        if (driver.isEmpty() || driver.size() > kMaxDriverName || driver == QLatin1String("usbfs"))
            continue;
        drivers.emplace(int(interface), printableText(driver));
    }
    return drivers;
}

QList<MidiPortUser> midiPortUsers(const QString &procRoot, int bus, int address, qint64 ownPid)
{
    QList<MidiPortUser> users;
    const QDir asound(procRoot + QStringLiteral("/asound"));
    for (const QString &card : asound.entryList({QStringLiteral("card*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!isNumbered(card, QLatin1String("card"))
            || !isAtBus(readBounded(asound.filePath(card + QStringLiteral("/usbbus")), kMaxSmallFile), bus, address))
            continue;
        const QDir files(asound.filePath(card));
        for (const QString &midi : files.entryList({QStringLiteral("midi*")}, QDir::Files)) {
            if (!isNumbered(midi, QLatin1String("midi")))
                continue;
            const QString text = QString::fromLatin1(readBounded(files.filePath(midi), kMaxMidiFile));
            for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
                const qint64 pid = ownerIn(line);
                // One program may hold several ports and show up on several lines. Owners outside
                // the namespace all read as 0 and so share one entry.
                const bool listed = std::any_of(users.cbegin(), users.cend(),
                                                [pid](const MidiPortUser &user) { return user.pid == pid; });
                if (pid < 0 || pid == ownPid || listed)
                    continue;
                users.append({pid, nameOf(procRoot, pid)});
                // The cap ends the whole search, so programs after the sixteenth are not listed.
                if (users.size() == kMaxUsers)
                    return users;
            }
        }
    }
    return users;
}

// Both values go into one arg call, so a "%2" inside a program's name is not taken for a
// placeholder.
QString describe(const QList<MidiPortUser> &users)
{
    QStringList names;
    for (const MidiPortUser &user : users) {
        if (user.pid == 0)
            names << QStringLiteral("a program outside this one's PID namespace");
        else
            names << QStringLiteral("%1 (PID %2)").arg(user.name.isEmpty() ? QStringLiteral("a program") : user.name,
                                                       QString::number(user.pid));
    }
    return names.join(QStringLiteral(", "));
}

} // namespace UsbKernelFiles
