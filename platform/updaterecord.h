#pragma once

#include <QByteArray>
#include <QString>

// Remembers, per device, an update that sent it into update mode and was not confirmed, so that
// the next run writes the device whole even where its versions look right: a device left in
// update mode does not say so in its replies. One empty file per device in a folder of this
// user's, $XDG_STATE_HOME/kt48xvlq-updater (~/.local/state/kt48xvlq-updater); KT48XVLQ_STATE_DIR
// names another. A record that cannot be read or written counts as none.
class UpdateRecord
{
public:
    explicit UpdateRecord(const QString &directory = defaultDirectory());

    // The device is known by its serial number, or, without one, by its bus path.
    bool isUnfinished(const QString &busPath, const QByteArray &serial) const;
    bool setUnfinished(const QString &busPath, const QByteArray &serial, bool unfinished);

    static QString defaultDirectory();

private:
    QString fileOf(const QString &busPath, const QByteArray &serial) const;

    QString m_directory;
};
