#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class UFAreaData;

// The file-wide fields of an update data file.
class UFCommon : public QObject
{
    Q_OBJECT
public:
    QString formatVersion;
};

// The parsed content of an update data file: its areas in file order.
class UFData : public QObject
{
    Q_OBJECT
public:
    static constexpr int kAreasOffset = 20;

    ~UFData() override;

    // Builds formatVersion, areaCount and the areas. False when the file is too short for its
    // fixed fields or a declared count or length reaches past its end; the areas parsed so far stay.
    bool parse(const QByteArray &bytes);

    // Deletes every area and sector.
    void clear();

    // The 8-bit two's complement of the sum of all data of area i; none when i is out of range
    // or the area has no sectors.
    std::optional<quint8> areaChecksum(int i) const;

    UFCommon common;
    quint32 areaCount = 0;
    QList<UFAreaData *> areas;
};
