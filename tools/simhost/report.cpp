/*
 * Builds the whole report in memory, device by device and then the block gaps, and passes it to
 * writeWholeFile() in one piece. Devices are numbered from 1 in the text but from 0 in the calls.
 */
#include "report.h"

#include "sim/replygaps.h"
#include "sim/simdriver.h"
#include "sim/wholefile.h"

#include <QByteArray>
#include <QTextStream>

bool writeReport(const QString &path, const SimDriver &simulator, const ReplyGaps &gaps,
                 const std::vector<std::uint64_t> &misdirected, QString *error)
{
    QByteArray bytes;
    QTextStream out(&bytes);
    for (int device = 0; device < simulator.deviceCount(); ++device) {
        const int n = device + 1;
        out << "device " << n << " mode "
            << (simulator.mode(device) == SimDevice::Mode::Update ? "update" : "normal") << '\n';
        // A device beyond the end of misdirected is reported with 0.
        out << "device " << n << " misdirected-bytes " << qulonglong(std::size_t(device) < misdirected.size() ? misdirected[std::size_t(device)] : 0) << '\n';
        for (const SimAreaVersion &area : simulator.versions(device))
            out << "device " << n << " version " << area.name.c_str() << ' ' << area.version.c_str() << '\n';
        // The sector number is printed in hex, padded to four digits: sector 10 appears as 000a.
        for (const auto &[number, data] : simulator.flash(device)) {
            const QByteArray bytes(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
            out << "device " << n << " sector " << QString::number(number, 16).rightJustified(4, QLatin1Char('0'))
                << ' ' << bytes.toHex() << '\n';
        }
    }
    const ReplyGaps::Summary summary = gaps.summary();
    out << "block-gaps " << summary.count << ' ' << QString::number(summary.medianUs, 'f', 1) << ' '
        << QString::number(summary.maxUs, 'f', 1) << '\n';
    // The stream buffers its text, so without the flush bytes could lack the end of the report
    // when it is written below.
    out.flush();
    QString reason;
    if (!writeWholeFile(path, bytes, &reason)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, reason);
        return false;
    }
    return true;
}
