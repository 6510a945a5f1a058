/*
 * Keeps one marker file per device, whose existence alone is the record; nothing is written into
 * it. Setting, clearing and asking derive the path through fileOf, so a mark is found again only
 * with the same folder and the same serial number, or the same bus path where the serial is empty.
 */
#include "updaterecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UpdateRecord::UpdateRecord(const QString &directory)
    : m_directory(directory)
{
}

QString UpdateRecord::defaultDirectory()
{
    const QString chosen = qEnvironmentVariable("KT48XVLQ_STATE_DIR");
    if (!chosen.isEmpty())
        return chosen;
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset, empty or relative value falls back to the home directory.
    const QString base = state.startsWith(QLatin1Char('/')) ? state : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kt48xvlq-updater");
}

// The serial number comes from the device: its hash keeps whatever it holds, and however long, out
// of the file's name.
QString UpdateRecord::fileOf(const QString &busPath, const QByteArray &serial) const
{
    // The prefixes keep a bus path and a serial of the same text apart: "at 1-1.4" and "serial
    // 1-1.4" hash differently.
    const QByteArray key = serial.isEmpty() ? "at " + busPath.toLatin1() : "serial " + serial;
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QDir(m_directory).filePath(QStringLiteral("unfinished-") + QString::fromLatin1(hash));
}

bool UpdateRecord::isUnfinished(const QString &busPath, const QByteArray &serial) const
{
    const QFileInfo file(fileOf(busPath, serial));
    // isFile follows a link to its target, so links need their own test.
    return file.isFile() && !file.isSymLink();
}

bool UpdateRecord::setUnfinished(const QString &busPath, const QByteArray &serial, bool unfinished)
{
    const QString path = fileOf(busPath, serial);
    // Clearing a mark that is not there succeeds.
    if (!unfinished)
        return !QFileInfo::exists(path) || QFile::remove(path);
    // The folder is this user's alone, as the state folder's others are.
    const QByteArray folder = QFile::encodeName(m_directory);
    // mkpath makes only the parents; mkdir makes the last folder, so that it has mode 0700 from
    // the start.
    if (!QDir().mkpath(QFileInfo(m_directory).path()) || (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST))
        return false;
    // Without O_EXCL, marking a device twice succeeds.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
