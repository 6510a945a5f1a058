#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at path with bytes, or leaves the old file as it was: never a part of the new
// one. False with *reason when it could not be written.
bool writeWholeFile(const QString &path, const QByteArray &bytes, QString *reason);
