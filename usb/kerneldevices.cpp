/*
 * Reads the bus number and device address from each directory below the root and collects the
 * pairs. The set is cleared first, so a false return leaves it empty.
 */
#include "kerneldevices.h"

#include <QDir>
#include <QFile>

namespace KernelDevices {

namespace {

// A decimal number from a sysfs attribute, -1 when there is none.
int numberIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    // sysfs ends the number with a line break, which trimmed() takes off before the conversion.
    const int number = file.read(16).trimmed().toInt(&ok);
    return ok && number > 0 ? number : -1;
}

} // namespace

bool addresses(std::set<Address> *found, const QString &root)
{
    found->clear();
    QDir dir(root);
    if (!dir.exists())
        return false;
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Interfaces ("1-1:1.0") sit beside the devices.
        if (name.contains(QLatin1Char(':')))
            continue;
        const int bus = numberIn(dir.filePath(name + QStringLiteral("/busnum")));
        const int address = numberIn(dir.filePath(name + QStringLiteral("/devnum")));
        // A device unplugged since the listing has no files left to read, gives -1 and is left
        // out.
        if (bus > 0 && address > 0)
            found->insert({bus, address});
    }
    return true;
}

} // namespace KernelDevices
