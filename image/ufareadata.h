#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

class UFSector;

// One flash area of an update data file: its identifying texts, block size, header and sectors.
class UFAreaData : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFixedHeaderSize = 84;

    ~UFAreaData() override;

    // Builds the area whose record starts at the beginning of rest (the file from the record on).
    // Null when the record's header, sector table or sector data reach past the end of rest.
    static UFAreaData *fromRecord(QByteArrayView rest);

    // Bytes the record occupies in the file: header plus data.
    quint64 recordLength() const { return quint64(headerLength) + dataLength; }

    quint32 headerLength = 0;
    quint32 dataLength = 0;
    QString modelName;
    QString areaName;
    quint32 reservedNumber = 0;
    QString reservedText;
    qint32 blockSize = 0;
    QString version;
    qint16 sectorCount = 0;
    quint16 reservedWord = 0;
    QList<UFSector *> sectors;
    QByteArray header;
    bool selected = true;

private:
    UFAreaData() = default;
};

// A fixed-width text field: the characters before the first NUL, or all of them.
QString textField(const uchar *field, int width);
