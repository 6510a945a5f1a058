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
    // when the whole file was read, every table lies inside it, the areas add up to its length,
    // its CRC-32 matches and nothing in it contradicts itself or the device (see inconsistency()).
    // Otherwise false, with reason set. Expects an empty model.
    bool load(const QString &path);
    // Why the file at path cannot be read as update data, "cannot read PATH: REASON", before its
    // contents are looked at; empty when it can, or when path names a resource (":/...").
    static QString unreadable(const QString &path);
    // The same checks on a file already in memory.
    bool loadBytes(const QByteArray &contents);

    // Deletes every area and sector; bytes and reason stay until the next load.
    void clear();

    QByteArray bytes;
    UFData data;
    // Why the last load refused the file, as one line for a person; empty after one that succeeded.
    QString reason;

private:
    bool refuse(const QString &why);
    // Why the parsed areas and the CRC do not account for the file exactly; empty when they do.
    QString lengthOrCrcProblem() const;
};
