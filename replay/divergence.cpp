/*
 * Puts a divergence into words for a person. HostRequest names the sent and the recorded message,
 * with the sector in progress passed along so that a data block can be named with its sector.
 * Without a recorded step the text ends after the sent message; otherwise both messages follow in
 * hex with the first differing byte.
 */
#include "divergence.h"

#include "replay/hostrequest.h"

#include <QByteArray>

#include <algorithm>

namespace {

QString hex(const ByteVector &bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))
                                       .toHex(' ')
                                       .toUpper());
}

std::size_t firstDifference(const ByteVector &a, const ByteVector &b)
{
    // Only the shorter length is compared, so a message that begins the other gives its own
    // length: F0 43 against F0 43 10 gives 2.
    return std::size_t(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(std::min(a.size(), b.size())), b.begin()).first
                       - a.begin());
}

} // namespace

QString Divergence::describe() const
{
    const QString sentRequest = HostRequest::read(sent).describe(sector);
    // Messages count from 1, so if the fifth has no counterpart the recording holds four.
    if (!recorded) {
        return QStringLiteral("Host message %1 has no counterpart: the recording holds only %2 host messages.\n"
                              "Sent: %3 (%4)")
                .arg(hostMessage)
                .arg(hostMessage - 1)
                .arg(hex(sent), sentRequest);
    }
    const QString recordedRequest = HostRequest::read(recorded->entry.bytes).describe(sector);
    QString text = QStringLiteral("Host message %1 differs from the recording at line %2 of the log: %3.\n")
                           .arg(hostMessage)
                           .arg(recorded->line)
                           .arg(recordedRequest);
    // Messages can differ in bytes and still read as the same request; then only the hex shows the
    // difference.
    if (sentRequest != recordedRequest)
        text += QStringLiteral("The host sent %1 instead.\n").arg(sentRequest);
    text += QStringLiteral("Recorded: %1\nSent:     %2\nThe first difference is at byte %3 (counted from 0).")
                    .arg(hex(recorded->entry.bytes), hex(sent))
                    .arg(firstDifference(recorded->entry.bytes, sent));
    return text;
}
