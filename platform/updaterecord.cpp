#include "updaterecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    const QString base = state.startsWith(QLatin1Char('/')) ? state : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kt48xvlq-updater");
}

// The serial number comes from the device: hex keeps whatever it holds out of the file's name.
QString UpdateRecord::fileOf(const QString &busPath, const QByteArray &serial) const
{
    const QString name = serial.isEmpty() ? QStringLiteral("unfinished-at-") + QString::fromLatin1(busPath.toLatin1().toHex())
                                          : QStringLiteral("unfinished-") + QString::fromLatin1(serial.toHex());
    return QDir(m_directory).filePath(name);
}

bool UpdateRecord::isUnfinished(const QString &busPath, const QByteArray &serial) const
{
    const QFileInfo file(fileOf(busPath, serial));
    return file.isFile() && !file.isSymLink();
}

bool UpdateRecord::setUnfinished(const QString &busPath, const QByteArray &serial, bool unfinished)
{
    const QString path = fileOf(busPath, serial);
    if (!unfinished)
        return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(m_directory))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
