/*
 * Turns option texts into the settings and faults of a SimConfig. Each parser checks its whole
 * text before it stores a result, so a refused option leaves the configuration as it was and puts
 * a message into *error when that is given. A fault text is split at its colons; its first word,
 * looked up in two name tables, decides whether it becomes a SimFault or a UsbTransferFault. The
 * small readers for ordinals, commands and device texts are shared, which keeps limits and
 * messages alike across the options.
 */
#include "simconfig.h"

#include <QStringList>

namespace {

template<typename Kind>
struct KindName
{
    Kind kind;
    const char *name;
};

constexpr KindName<SimFaultKind> kindNames[] = {
    { SimFaultKind::Drop, "drop" },
    { SimFaultKind::Status, "status" },
    { SimFaultKind::BadLength, "badlength" },
    { SimFaultKind::BadStatus, "badstatus" },
    { SimFaultKind::Duplicate, "duplicate" },
    { SimFaultKind::Delay, "delay" },
    { SimFaultKind::Vanish, "vanish" },
    { SimFaultKind::WriteFail, "writefail" },
    { SimFaultKind::LateCompletion, "latecompletion" },
    { SimFaultKind::NoReturn, "noreturn" },
};

constexpr KindName<UsbFaultKind> usbKindNames[] = {
    { UsbFaultKind::Stall, "stall" },
    { UsbFaultKind::Error, "error" },
    { UsbFaultKind::ErrorData, "errordata" },
    { UsbFaultKind::Short, "short" },
    { UsbFaultKind::Overflow, "overflow" },
};

// The entry of names called name, or null.
template<typename Kind, std::size_t N>
const KindName<Kind> *kindNamed(const KindName<Kind> (&names)[N], const QString &name)
{
    // The array comes in by reference, so N follows from the table and a new entry is found
    // without further changes. The match is case-sensitive.
    for (const KindName<Kind> &k : names) {
        if (name == QLatin1String(k.name))
            return &k;
    }
    return nullptr;
}

// The commands a fault can name, as messages/commandid.h does without its eCmd_: no message goes out
// for the port search (3).
struct CommandName
{
    int id;
    const char *name;
};

constexpr CommandName commandNames[] = {
    { 1, "VersionNumber" },       { 2, "UpdateModeEntry" },       { 4, "ModelName" },
    { 5, "MetaDataTransmit" },    { 6, "UpdateAreaSetting" },     { 7, "UpdateDataTransmit" },
    { 8, "UpdateAreaStatus" },    { 9, "SectorEraseAndUpdate" },  { 10, "ChecksumNotify" },
    { 11, "Restart" },            { 12, "CompoundMetaDataTransmit" }, { 13, "SectorErase" },
    { 14, "SectorUpdate" },
};

// A command's number or name, one a fault can apply to; 0 for anything else.
int faultCommand(const QString &text)
{
    // Names are tried first, then numbers: "ModelName" and "4" both give 4. "3" is a valid number
    // but has no entry, so it gives 0 like any unknown word.
    for (const CommandName &c : commandNames) {
        if (text == QLatin1String(c.name))
            return c.id;
    }
    bool ok = false;
    const int id = text.toInt(&ok, 10);
    for (const CommandName &c : commandNames) {
        if (ok && c.id == id)
            return id;
    }
    return 0;
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// A positive decimal number that fits comfortably in an int.
bool readOrdinal(const QString &text, int *value)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    // toInt accepts a leading plus sign, hence the separate test for it. The upper limit also
    // bounds COUNT, which is read through here too.
    if (!ok || v < 1 || v > 100000000 || text.startsWith(QLatin1Char('+')))
        return false;
    *value = v;
    return true;
}

// Texts travel inside 7-bit messages and fixed-width fields.
bool isDeviceText(const QString &text, int width)
{
    // The size counts UTF-16 units, which equals the bytes to be sent once the loop has found
    // nothing but printable ASCII.
    if (text.size() > width)
        return false;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

// N at parts[at], and COUNT after it when given.
bool readNAndCount(const QStringList &parts, qsizetype at, int *n, int *count, const QString &option, QString *error)
{
    // The caller has already checked that parts[at] exists. Without a COUNT part *count keeps its
    // value, the 1 a new fault starts with.
    if (!readOrdinal(parts[at], n))
        return fail(error, QStringLiteral("N must be a number from 1 in \"%1\"").arg(option));
    if (parts.size() > at + 1 && !readOrdinal(parts[at + 1], count))
        return fail(error, QStringLiteral("COUNT must be a number from 1 in \"%1\"").arg(option));
    return true;
}

} // namespace

QString SimConfig::commandList()
{
    QStringList names;
    for (const CommandName &c : commandNames)
        names << QStringLiteral("%1 %2").arg(c.id).arg(QLatin1String(c.name));
    return names.join(QStringLiteral(", "));
}

const char *SimConfig::faultKindName(SimFaultKind kind)
{
    for (const KindName<SimFaultKind> &k : kindNames) {
        if (k.kind == kind)
            return k.name;
    }
    // An empty string rather than null, so the result can be printed without a test.
    return "";
}

bool SimConfig::parseFault(const QString &option, SimFault *fault, QString *error)
{
    const QStringList parts = option.split(QLatin1Char(':'));
    const KindName<SimFaultKind> *kind = kindNamed(kindNames, parts.value(0));
    if (!kind)
        return fail(error, QStringLiteral("unknown fault kind in \"%1\"").arg(option));

    SimFault f;
    f.kind = kind->kind;
    // These kinds carry no command, so N moves up to the second part. "writefail:3:2" hits writes
    // 3 and 4; "noreturn:2" names the second restart and takes no COUNT.
    if (f.countsWrites() || f.kind == SimFaultKind::NoReturn) {
        const int maxParts = f.countsWrites() ? 3 : 2;
        if (parts.size() < 2 || parts.size() > maxParts)
            return fail(error, QStringLiteral("expected %1:N%2 in \"%3\"")
                                   .arg(QLatin1String(kind->name),
                                        f.countsWrites() ? QStringLiteral("[:COUNT]") : QString(),
                                        option));
        if (!readNAndCount(parts, 1, &f.n, &f.count, option, error))
            return false;
        if (fault)
            *fault = f;
        return true;
    }

    if (parts.size() < 3 || parts.size() > 4)
        return fail(error, QStringLiteral("expected KIND:CMD:N[:COUNT] in \"%1\"").arg(option));
    // 0 is free to mean failure because the table has no command with that id.
    f.command = faultCommand(parts[1]);
    if (f.command == 0)
        return fail(error, QStringLiteral("CMD must be a command id 1, 2 or 4 to 14, or its name (%1), in \"%2\"")
                               .arg(commandList(), option));
    // The restart has no reply that could go wrong.
    if (f.command == 11 && f.kind != SimFaultKind::Vanish)
        return fail(error, QStringLiteral("command 11 has no reply; only vanish applies in \"%1\"").arg(option));
    if (!readNAndCount(parts, 2, &f.n, &f.count, option, error))
        return false;
    // A null fault makes this a pure check of the text.
    if (fault)
        *fault = f;
    return true;
}

bool SimConfig::isUsbFault(const QString &option)
{
    // Just the word before the first colon counts, so a malformed USB fault is still sent to
    // parseUsbFault and gets that parser's message.
    return kindNamed(usbKindNames, option.section(QLatin1Char(':'), 0, 0)) != nullptr;
}

bool SimConfig::parseUsbFault(const QString &option, UsbTransferFault *fault, QString *error)
{
    const QStringList parts = option.split(QLatin1Char(':'));
    const KindName<UsbFaultKind> *kind = kindNamed(usbKindNames, parts.value(0));
    if (!kind)
        return fail(error, QStringLiteral("unknown fault kind in \"%1\"").arg(option));
    if (parts.size() < 3 || parts.size() > 4)
        return fail(error, QStringLiteral("expected %1:out|in:N[:COUNT] in \"%2\"").arg(QLatin1String(kind->name), option));
    UsbTransferFault f;
    f.kind = kind->kind;
    // "in" sets the flag; anything but "out" is then refused, so a misspelt direction does not
    // pass as OUT.
    f.in = parts[1] == QLatin1String("in");
    if (!f.in && parts[1] != QLatin1String("out"))
        return fail(error, QStringLiteral("the direction in \"%1\" must be out or in").arg(option));
    // Only an IN transfer can bring more than was asked for; only an OUT one ends short without an error.
    if ((f.kind == UsbFaultKind::Short && f.in) || (f.kind == UsbFaultKind::Overflow && !f.in))
        return fail(error, QStringLiteral("%1 applies to %2 transfers only in \"%3\"")
                               .arg(QLatin1String(kind->name), f.in ? QStringLiteral("out") : QStringLiteral("in"), option));
    if (!readNAndCount(parts, 2, &f.n, &f.count, option, error))
        return false;
    if (fault)
        *fault = f;
    return true;
}

bool SimConfig::addFault(const QString &option, QString *error)
{
    // The two kind tables share no name, so the first word settles which list the fault joins.
    if (isUsbFault(option)) {
        UsbTransferFault f;
        if (!parseUsbFault(option, &f, error))
            return false;
        usbFaults.push_back(f);
        return true;
    }
    SimFault f;
    if (!parseFault(option, &f, error))
        return false;
    // Order matters: where two faults hit the same request, SimDevice takes the one added first.
    faults.push_back(f);
    return true;
}

bool SimConfig::setAreaVersion(const QString &option, QString *error)
{
    const int eq = option.indexOf(QLatin1Char('='));
    // Covers both a missing "=" (-1) and an empty name (0). The split is at the first "=", so
    // "MAIN=A=B" gives version "A=B". An empty version passes; a device powered on with one starts
    // in update mode.
    if (eq < 1)
        return fail(error, QStringLiteral("expected NAME=VERSION in \"%1\"").arg(option));
    const QString name = option.left(eq);
    const QString version = option.mid(eq + 1);
    if (!isDeviceText(name, kTextWidth) || !isDeviceText(version, kTextWidth))
        return fail(error, QStringLiteral("NAME and VERSION must be at most 8 printable ASCII characters in \"%1\"")
                               .arg(option));
    const std::string n = name.toStdString();
    const std::string v = version.toStdString();
    // Replacing the version of a known name keeps one entry per name, which matters because the
    // device's lookup by name stops at the first match.
    for (SimAreaVersion &area : areas) {
        if (SimAreaVersion::sameName(area.name, n)) {
            area.version = v;
            return true;
        }
    }
    areas.push_back({ n, v });
    return true;
}

bool SimConfig::setStatePath(const QString &path, QString *error)
{
    SimState loaded;
    bool exists = false;
    QString why;
    if (!SimStateFile::load(path, &loaded, &exists, &why))
        return fail(error, why);
    statePath = path;
    // Drops the state an earlier path may have left, so that a file which does not exist yet means
    // a start from the settings.
    state.reset();
    if (exists)
        state = std::move(loaded);
    return true;
}

bool SimConfig::setChunkSeed(const QString &option, QString *error)
{
    bool ok = false;
    // With the prefix the digits after it are read as hexadecimal: "0x1F" gives 31, while "31" is
    // read as decimal.
    const qulonglong seed = option.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? option.mid(2).toULongLong(&ok, 16)
        : option.toULongLong(&ok, 10);
    // Read as 64 bits and then limited, so a seed above 32 bits is refused rather than cut down by
    // the cast below.
    if (!ok || seed > 0xFFFFFFFFull || option.startsWith(QLatin1Char('+')))
        return fail(error, QStringLiteral("SEED must be a 32-bit number in \"%1\"").arg(option));
    chunking = true;
    chunkSeed = static_cast<std::uint32_t>(seed);
    return true;
}

bool SimConfig::setFlashTimes(const QString &option, QString *error)
{
    const QStringList parts = option.split(QLatin1Char(':'));
    int times[2] = {0, 0};
    bool ok = parts.size() == 2;
    // ok starts false unless there are exactly two parts, which keeps parts[i] in range, and the
    // first bad number ends the loop.
    for (int i = 0; ok && i < 2; ++i) {
        times[i] = parts[i].toInt(&ok, 10);
        ok = ok && times[i] >= 0 && times[i] <= kMaxFlashMs && !parts[i].startsWith(QLatin1Char('+'));
    }
    if (!ok)
        return fail(error, QStringLiteral("expected ERASE:PROGRAM, each 0 to %1 ms, in \"%2\"").arg(kMaxFlashMs).arg(option));
    // Stored after both numbers have passed, so "50:x" does not change the erase time alone.
    eraseMs = times[0];
    programMs = times[1];
    return true;
}

bool SimConfig::setReadyMs(const QString &option, QString *error)
{
    bool ok = false;
    const int ms = option.toInt(&ok, 10);
    // 0 is allowed here, unlike in N and COUNT, and means the device listens at once.
    if (!ok || ms < 0 || ms > kMaxReadyMs || option.startsWith(QLatin1Char('+')))
        return fail(error, QStringLiteral("MS must be a number from 0 to %1 in \"%2\"").arg(kMaxReadyMs).arg(option));
    readyMs = ms;
    return true;
}
