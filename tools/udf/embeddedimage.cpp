#include "embeddedimage.h"

#include "udfwriter.h"

#include "image/ufsector.h"

#include <QString>
#include <QtEndian>

#include <array>
#include <random>

#include <zlib.h>

namespace {

constexpr int kSectorLength = 4096;
constexpr quint8 kFirstSectorChecksum = 0x74;
constexpr quint8 kProgramAreaChecksum = 0xAE;
constexpr quint8 kInfoAreaChecksum = 0x73;
constexpr quint32 kImageCrc = 0x93FC7606;

quint8 byteSum(const QByteArray &bytes)
{
    return quint8(0x100 - UFSector::checksumOf(bytes));
}

// Sets the last byte of data so that data's checksum becomes wanted.
void steerChecksum(QByteArray &data, quint8 wanted)
{
    data[data.size() - 1] = 0;
    data[data.size() - 1] = char(quint8(0 - byteSum(data) - wanted));
}

quint32 crcOf(const QByteArray &file)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(file.constData()), uInt(file.size() - 4)));
}

// The CRC-32 is affine in the bits of any four consecutive bytes, and for four bytes the linear
// part is invertible: solve it over GF(2) to find the bytes that give the wanted CRC.
bool forceCrc(QByteArray &file, qsizetype at, quint32 wanted)
{
    for (int k = 0; k < 4; ++k)
        file[at + k] = 0;
    const quint32 base = crcOf(file);

    std::array<quint64, 32> rows{}; // column effect in bits 0..31, the patch bit it came from in 32..63
    for (int bit = 0; bit < 32; ++bit) {
        file[at + bit / 8] = char(1 << (bit % 8));
        rows[bit] = quint64(crcOf(file) ^ base) | (quint64(1) << (32 + bit));
        file[at + bit / 8] = 0;
    }
    // Gaussian elimination on the effects; the patch bits follow along.
    for (int col = 0; col < 32; ++col) {
        int pivot = col;
        while (pivot < 32 && !(rows[pivot] & (quint64(1) << col)))
            ++pivot;
        if (pivot == 32)
            return false;
        std::swap(rows[col], rows[pivot]);
        for (int r = 0; r < 32; ++r) {
            if (r != col && (rows[r] & (quint64(1) << col)))
                rows[r] ^= rows[col];
        }
    }
    const quint32 need = base ^ wanted;
    quint32 patch = 0;
    for (int col = 0; col < 32; ++col) {
        if (need & (1u << col))
            patch ^= quint32(rows[col] >> 32);
    }
    qToLittleEndian<quint32>(patch, file.data() + at);
    return crcOf(file) == wanted;
}

QByteArray textField(const QByteArray &text, int width)
{
    return text + QByteArray(width - text.size(), '\0');
}

// The information sector: version, area name, build date and time, then erased flash. The build
// time is the first one from 09:00:00 on that gives the area its checksum.
QByteArray infoSector()
{
    for (int seconds = 9 * 3600; seconds < 24 * 3600; ++seconds) {
        const QByteArray time = QString::asprintf("%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60).toLatin1();
        QByteArray data = textField("01.04", 8) + textField("MAIN", 8) + textField("Nov 27 2026", 16)
                + textField(time, 16);
        data.append(QByteArray(kSectorLength - data.size(), char(0xFF)));
        if (UFSector::checksumOf(data) == kInfoAreaChecksum)
            return data;
    }
    return {};
}

} // namespace

QByteArray makeEmbeddedImage()
{
    std::mt19937 random(0x4B543438);
    QList<QByteArray> program;
    for (int s = 0; s < 12; ++s) {
        QByteArray data(kSectorLength, Qt::Uninitialized);
        for (char &c : data)
            c = char(random() >> 24);
        program.append(data);
    }
    steerChecksum(program[0], kFirstSectorChecksum);
    quint8 othersChecksum = 0;
    for (int s = 0; s < 11; ++s)
        othersChecksum = quint8(othersChecksum + UFSector::checksumOf(program[s]));
    steerChecksum(program[11], quint8(kProgramAreaChecksum - othersChecksum));

    AreaLayout main;
    main.modelName = "KT48xvLQ";
    main.areaName = "MAIN";
    main.version = "V1.04";
    for (int s = 0; s < 12; ++s)
        main.sectors.append({quint16(0x50 + s), 100, 100, program[s], {}, {}});

    AreaLayout info;
    info.modelName = "KT48xvLQ_MAIN";
    info.areaName = "MAIN";
    info.version = "V1.04";
    info.sectors.append({0x60, 100, 100, infoSector(), {}, {}});

    FileLayout layout;
    layout.areas = {main, info};
    QByteArray file = writeUpdateFile(layout);

    // Four bytes of sector 0x5A steer the CRC; two more keep that sector's sum, and so every
    // checksum in the tables, unchanged.
    const qsizetype sector = areaRecordOffset(layout, 0) + 84 + 16 * 12 + 10 * kSectorLength;
    const quint8 wantedSum = byteSum(program[10]);
    for (int c = 0; c < 0x10000; ++c) {
        file[sector + 100] = char(c & 0xFF);
        file[sector + 101] = char(c >> 8);
        if (forceCrc(file, sector + 104, kImageCrc) && byteSum(file.mid(sector, kSectorLength)) == wantedSum) {
            sealCrc(file);
            return file;
        }
    }
    return {};
}
