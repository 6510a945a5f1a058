#pragma once

// A small image with two areas for the whole-run tables of the engine: two areas, so that the
// compound meta data goes out, one of them DICE, so that sectors are erased and programmed in two
// steps; two blocks per sector keep each run short.
#include "tools/udf/udfwriter.h"

#include <QFile>
#include <QString>
#include <QTest>

// The tables run twice as fast as the other engine tests: they are long and most of each run is
// waiting.
constexpr double kTableScale = 0.05;

// Each sector's erase and program times, in milliseconds: long enough that the device's work
// never outlasts its guard at the tables' time scale.
constexpr int kTwoAreaSectorTime = 4000;

inline QByteArray twoAreaPattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + seed);
    return data;
}

// MAIN V1.04 with sectors 0x50 and 0x51, DICE V1.20 with sectors 0x70 and 0x71.
inline FileLayout twoAreaImage()
{
    AreaLayout main;
    main.modelName = "KT48xvLQ";
    main.areaName = "MAIN";
    main.version = "V1.04";
    const quint16 t = kTwoAreaSectorTime / 100;
    main.sectors = {{0x50, t, t, twoAreaPattern(512, 1), {}, {}}, {0x51, t, t, twoAreaPattern(300, 2), {}, {}}};
    AreaLayout dice = main;
    dice.areaName = "DICE";
    dice.version = "V1.20";
    dice.sectors = {{0x70, t, t, twoAreaPattern(512, 3), {}, {}}, {0x71, t, t, twoAreaPattern(400, 4), {}, {}}};
    FileLayout layout;
    layout.areas = {main, dice};
    return layout;
}

// As the built-in image: the second area is a MAIN too, and the device reports both as one MAIN.
inline FileLayout twoMainImage()
{
    FileLayout layout = twoAreaImage();
    layout.areas[1].areaName = "MAIN";
    layout.areas[1].version = "V1.04";
    return layout;
}

// The image with one block changed: two bytes of the second block of sector 0x51, one up and one
// down, so that no checksum changes and only that block's message differs.
inline FileLayout changedBlockImage()
{
    FileLayout layout = twoAreaImage();
    QByteArray &data = layout.areas[0].sectors[1].data;
    data[256 + 10] = char(data[256 + 10] + 1);
    data[256 + 20] = char(data[256 + 20] - 1);
    return layout;
}

// Writes the image to path; call inside QVERIFY.
inline bool writeTwoAreaImage(const QString &path, const FileLayout &layout = twoAreaImage())
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(writeUpdateFile(layout)) > 0;
}
