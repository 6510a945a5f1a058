/*
 * Lists the attached devices for a person or a script. runDevices gathers them, then has reasonFor
 * judge each one by its lock, its open result and the interface choice, and writes either a padded
 * table or a single JSON document. An empty reason means that the device can be used, and both
 * forms rest on that. printDevices writes a shorter table from the open result alone, without
 * looking at locks or interface details.
 */
#include "devicelist.h"

#include "exitcodes.h"

#include "app/updatertexts.h"
#include "driverinterface/model.h"
#include "platform/devicelock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

// Why a device did not open, short enough for a table; the dialog's sentences say the same at
// length.
QString refusal(HRESULT result)
{
    // Different result codes can share one cause, so the choice is made on the cause and the raw
    // code is kept for the default. The cast there prints the 32-bit pattern in eight digits:
    // -2147467259 gives "error 0x80004005".
    switch (PortFailures::causeOf(result)) {
    case PortFailure::NoPermission:
        return QStringLiteral("no permission (install the udev rule, then replug it)");
    case PortFailure::InUse:
        return QStringLiteral("in use by another program");
    case PortFailure::NoUsableInterface:
        return QStringLiteral("no interface of this device speaks MIDI in a form this program knows");
    case PortFailure::MidiPortInUse:
        return QStringLiteral("another program has its MIDI port open (end it, or take the port with --usb-take-midi-port)");
    default:
        return QStringLiteral("error 0x%1").arg(quint32(result), 8, 16, QLatin1Char('0'));
    }
}

QString openState(const QString &reason)
{
    return reason.isEmpty() ? QStringLiteral("can be opened") : QStringLiteral("cannot be opened: ") + reason;
}

// Returns the first entry with this place, or null when there is none, so callers must test it.
// The pointer leads into listing.details and is good only while the listing lives unchanged.
const DeviceDetails *detailsAt(const DeviceListing &listing, const QString &place)
{
    for (const DeviceDetails &details : listing.details) {
        if (details.place == place)
            return &details;
    }
    return nullptr;
}

// Why an update could not use the device, for the table; empty when it could. A lock is looked at
// first, as an update does. A device without the interface a person chose says so, rather than
// that none speaks MIDI.
QString reasonFor(const DeviceListing &listing, const AttachedDevice &device)
{
    // When the devices are not shared, no lock is asked about and a default Holder takes the place
    // of the answer.
    const DeviceLock::Holder holder = listing.locks ? DeviceLock::holder(device.place) : DeviceLock::Holder();
    if (holder.kind == DeviceLock::Holder::Kind::Updater)
        return QStringLiteral("in use by another updater");
    if (holder.kind == DeviceLock::Holder::Kind::Other)
        return UpdaterTexts::lockHolderPhrase(holder.text) + QStringLiteral(" holds its lock file");
    if (device.openResult == S_OK)
        return QString();
    const DeviceDetails *details = detailsAt(listing, device.place);
    // The choice problem replaces the general text only for kNoUsableInterface. A device that is
    // busy or lacks permission keeps that reason even when a choice problem is known too.
    const QString problem = details ? details->choiceProblem : QString();
    return device.openResult == PortFailures::kNoUsableInterface && !problem.isEmpty() ? problem : refusal(device.openResult);
}

QString serialText(const AttachedDevice &device)
{
    return device.serialNumber.isEmpty() ? QStringLiteral("-") : device.serialNumber;
}

// The device's line, with state when it is not empty.
void printLine(const AttachedDevice &device, const QString &state, QTextStream &stream)
{
    // A field width holds for everything written after it, so it goes back to 0 right after the
    // place. "1-1.4" is padded with seven spaces to 12 characters, while a longer place is not cut
    // and pushes the rest of its line to the right.
    stream << "  " << qSetFieldWidth(12) << Qt::left << device.place << qSetFieldWidth(0) << "  serial "
           << serialText(device);
    if (!state.isEmpty())
        stream << "  " << state;
    // The reset undoes the left alignment, which would otherwise stay on the caller's stream.
    stream << Qt::reset << Qt::endl;
}

} // namespace

void printDevices(const QList<AttachedDevice> &devices, bool tried, QTextStream &stream)
{
    // Without tried the state stays empty and the line ends after the serial number, so an open
    // result that nobody asked for is not shown as a verdict.
    for (const AttachedDevice &device : devices)
        printLine(device, tried ? openState(device.openResult == S_OK ? QString() : refusal(device.openResult)) : QString(), stream);
}

int runDevices(const DeviceListing &listing, QTextStream &out, QTextStream &err)
{
    QList<AttachedDevice> devices;
    const bool driver = listAttachedDevices(Model::kVendorId, Model::kProductId, true, &devices);
    // Only a failed listing changes the exit code. No device attached, or devices that cannot be
    // opened, still end with kExitOk.
    const int exitCode = driver ? kExitOk : kExitNoDriver;
    const QString failure = driver ? QString() : QString::fromLatin1(UpdaterTexts::kMessages[UpdaterTexts::MsgInstallDriver]);
    if (!failure.isEmpty())
        err << failure << Qt::endl;

    // The document is written after a failed listing too, with the error and the exit code inside,
    // so a script has something to parse in either case.
    if (listing.json) {
        QJsonArray rows;
        for (const AttachedDevice &device : devices) {
            const QString reason = reasonFor(listing, device);
            QJsonObject row{{QStringLiteral("busPath"), device.place},
                            {QStringLiteral("serialNumber"), device.serialNumber},
                            {QStringLiteral("canOpen"), reason.isEmpty()}};
            // The reason member is present only when canOpen is false.
            if (!reason.isEmpty())
                row.insert(QStringLiteral("reason"), reason);
            const DeviceDetails *details = detailsAt(listing, device.place);
            if (listing.verbose && details)
                row.insert(details->jsonKey, details->json);
            rows.append(row);
        }
        QJsonObject document{{QStringLiteral("devices"), rows}, {QStringLiteral("exitCode"), exitCode}};
        if (!failure.isEmpty())
            document.insert(QStringLiteral("error"), failure);
        out << QJsonDocument(document).toJson(QJsonDocument::Indented) << Qt::flush;
        return exitCode;
    }
    // The failure is already on the error stream. Going on would add that no device is attached,
    // which a failed listing cannot tell.
    if (!driver)
        return exitCode;
    if (devices.isEmpty()) {
        out << "No KT48xvLQ is attached." << Qt::endl;
        return exitCode;
    }
    for (const AttachedDevice &device : devices) {
        printLine(device, openState(reasonFor(listing, device)), out);
        const DeviceDetails *details = detailsAt(listing, device.place);
        if (listing.verbose && details)
            out << details->text << Qt::flush;
    }
    return exitCode;
}
