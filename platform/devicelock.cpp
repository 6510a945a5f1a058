#include "devicelock.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kPrefix = QStringLiteral("kt48xvlq-");
const QString kSuffix = QStringLiteral(".lock");

// Bus paths come from the device list; anything else must not become part of a file name.
bool isSafePath(const QString &busPath)
{
    static const QRegularExpression form(QStringLiteral("^[0-9]+(-[0-9]+(\\.[0-9]+)*)?$"));
    return form.match(busPath).hasMatch();
}

int lockNow(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Read-only is enough for flock, and lets another user share a file that one user made.
int openLockFile(const QString &filePath, int flags)
{
    return ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags, 0644);
}

bool fileHeldElsewhere(const QString &filePath)
{
    const int fd = openLockFile(filePath, 0);
    if (fd < 0)
        return false;
    const bool held = lockNow(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace

DeviceLock::~DeviceLock()
{
    release();
}

QString DeviceLock::directory()
{
    const QString dir = qEnvironmentVariable("KT48XVLQ_LOCK_DIR");
    return dir.isEmpty() ? QStringLiteral("/run/lock") : dir;
}

QString DeviceLock::lockFilePath(const QString &busPath)
{
    return QDir(directory()).filePath(kPrefix + busPath + kSuffix);
}

DeviceLock::Result DeviceLock::acquire(const QString &busPath)
{
    if (m_fd >= 0 && busPath == m_path)
        return Result::Acquired;
    release();
    if (!isSafePath(busPath))
        return Result::Unavailable;
    const int fd = openLockFile(lockFilePath(busPath), O_CREAT);
    if (fd < 0)
        return Result::Unavailable;
    if (lockNow(fd, LOCK_EX) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Result::HeldElsewhere : Result::Unavailable;
    }
    m_fd = fd;
    m_path = busPath;
    return Result::Acquired;
}

void DeviceLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

bool DeviceLock::heldElsewhere(const QString &busPath)
{
    if (!busPath.isEmpty())
        return isSafePath(busPath) && fileHeldElsewhere(lockFilePath(busPath));
    const QStringList files = QDir(directory()).entryList({kPrefix + QLatin1Char('*') + kSuffix}, QDir::Files);
    for (const QString &file : files) {
        if (fileHeldElsewhere(QDir(directory()).filePath(file)))
            return true;
    }
    return false;
}
