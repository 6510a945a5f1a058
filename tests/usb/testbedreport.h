#pragma once

// What a testbed run's --report says of its devices, and whether a device holds the embedded
// image: shared by the tests that run the product on the emulated bus.
#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "image/updatefile.h"

#include <QFile>
#include <QMap>
#include <QString>

// What the testbed's report says of one device.
struct DeviceReport
{
    QString mode;
    qint64 misdirectedBytes = -1;
    QMap<QString, QString> versions;
    QMap<int, QByteArray> flash;
};

struct Report
{
    QMap<int, DeviceReport> devices; // by number from 1
    int blockGaps = -1;
    double medianUs = 0;
    double maxUs = 0;
};

inline bool readReport(const QString &path, Report *report)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!file.atEnd()) {
        const QStringList f = QString::fromLatin1(file.readLine()).trimmed().split(QLatin1Char(' '));
        if (f.size() == 4 && f[0] == QLatin1String("block-gaps")) {
            report->blockGaps = f[1].toInt();
            report->medianUs = f[2].toDouble();
            report->maxUs = f[3].toDouble();
        } else if (f.size() >= 4 && f[0] == QLatin1String("device")) {
            DeviceReport &device = report->devices[f[1].toInt()];
            if (f[2] == QLatin1String("mode"))
                device.mode = f[3];
            else if (f[2] == QLatin1String("misdirected-bytes"))
                device.misdirectedBytes = f[3].toLongLong();
            else if (f[2] == QLatin1String("version"))
                device.versions[f[3]] = f.value(4);
            else if (f[2] == QLatin1String("sector"))
                device.flash[f[3].toInt(nullptr, 16)] = QByteArray::fromHex(f.value(4).toLatin1());
        }
    }
    return true;
}

// The first sector of the embedded image that the device's flash does not hold exactly, or -1.
inline int firstSectorNotInFlash(const DeviceReport &device)
{
    UpdateFile image;
    if (!image.load(QStringLiteral(":/KT48xvLQ_main_V104.udf")))
        return -2;
    for (const UFAreaData *area : image.data.areas) {
        for (const UFSector *sector : area->sectors) {
            if (device.flash.value(sector->number) != sector->data)
                return sector->number;
        }
    }
    return -1;
}
