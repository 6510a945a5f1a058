/*
 * Writes the simulator's final state and the gap summary as lines of text. Everything goes through
 * a QSaveFile, which replaces the file at path only on commit, so a failed run leaves an earlier
 * report as it was.
 */
#include "report.h"

#include "sim/replygaps.h"
#include "sim/simdriver.h"

#include <QByteArray>
#include <QSaveFile>
#include <QTextStream>

bool writeReport(const QString &path, const SimDriver &simulator, const ReplyGaps &gaps, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    QTextStream out(&file);
    for (int device = 0; device < simulator.deviceCount(); ++device) {
        // The simulator counts devices from 0, the report from 1.
        const int n = device + 1;
        out << "device " << n << " mode "
            << (simulator.mode(device) == SimDevice::Mode::Update ? "update" : "normal") << '\n';
        for (const SimAreaVersion &area : simulator.versions(device))
            out << "device " << n << " version " << area.name.c_str() << ' ' << area.version.c_str() << '\n';
        for (const auto &[number, data] : simulator.flash(device)) {
            const QByteArray bytes(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
            // Sector 0x1a is written as 001a.
            out << "device " << n << " sector " << QString::number(number, 16).rightJustified(4, QLatin1Char('0'))
                << ' ' << bytes.toHex() << '\n';
        }
    }
    // With no gaps measured the line reads "block-gaps 0 0.0 0.0".
    const ReplyGaps::Summary summary = gaps.summary();
    out << "block-gaps " << summary.count << ' ' << QString::number(summary.medianUs, 'f', 1) << ' '
        << QString::number(summary.maxUs, 'f', 1) << '\n';
    // The stream buffers its text; what it still held at the commit would be missing from the
    // file.
    out.flush();
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
