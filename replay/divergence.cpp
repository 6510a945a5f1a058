#include "divergence.h"

#include "replay/hostrequest.h"

#include <QByteArray>

#include <algorithm>
#include <optional>

namespace {

QString hex(const ByteVector &bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))
                                       .toHex(' ')
                                       .toUpper());
}

// The sector the last area setting before step named: the one a block at step belongs to. The
// host sent exactly these messages before it parted from the recording.
std::optional<std::uint16_t> sectorBefore(const std::vector<ReplayStep> &steps, std::size_t step)
{
    for (std::size_t i = std::min(step, steps.size()); i-- > 0;) {
        if (steps[i].entry.kind != DeviceLogEntry::Kind::HostToDevice)
            continue;
        const HostRequest request = HostRequest::read(steps[i].entry.bytes);
        if (request.command == eCmd_UpdateAreaSetting)
            return request.sector;
    }
    return std::nullopt;
}

std::size_t firstDifference(const ByteVector &a, const ByteVector &b)
{
    return std::size_t(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(std::min(a.size(), b.size())), b.begin()).first
                       - a.begin());
}

} // namespace

QString Divergence::describe(const std::vector<ReplayStep> &steps) const
{
    const std::optional<std::uint16_t> sector = sectorBefore(steps, step);
    const QString sentRequest = HostRequest::read(sent).describe(sector);
    if (step >= steps.size()) {
        return QStringLiteral("Host message %1 has no counterpart: the recording holds only %2 host messages.\n"
                              "Sent: %3 (%4)")
                .arg(hostMessage)
                .arg(hostMessage - 1)
                .arg(hex(sent), sentRequest);
    }
    const ReplayStep &recorded = steps[step];
    const QString recordedRequest = HostRequest::read(recorded.entry.bytes).describe(sector);
    QString text = QStringLiteral("Host message %1 differs from the recording at line %2 of the log: %3.\n")
                           .arg(hostMessage)
                           .arg(recorded.line)
                           .arg(recordedRequest);
    if (sentRequest != recordedRequest)
        text += QStringLiteral("The host sent %1 instead.\n").arg(sentRequest);
    text += QStringLiteral("Recorded: %1\nSent:     %2\nThe first difference is at byte %3 (counted from 0).")
                    .arg(hex(recorded.entry.bytes), hex(sent))
                    .arg(firstDifference(recorded.entry.bytes, sent));
    return text;
}
