#pragma once

#include "ufdata.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// An update data file: the bytes as read and the areas parsed from them.
class UpdateFile : public QObject
{
    Q_OBJECT
public:
    // Far beyond any image the device's flash could hold; a larger file is refused unread.
    static constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;

    // Reads, parses and validates the file at path (a file name or a resource path). True only
    // when the whole file was read, every table lies inside it, every area has a positive block
    // size, the areas add up to its length and its CRC-32 matches. Expects an empty model.
    bool load(const QString &path);
    // Why the file at path cannot be read as update data, "cannot read PATH: REASON", before its
    // contents are looked at; empty when it can, or when path names a resource (":/...").
    static QString unreadable(const QString &path);
    // The same checks on a file already in memory.
    bool loadBytes(const QByteArray &contents);

    // Deletes every area and sector; bytes stay until the next load.
    void clear();

    QByteArray bytes;
    UFData data;

private:
    bool validate() const;
};
