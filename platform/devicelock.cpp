#include "devicelock.h"

#include "buspath.h"
#include "printabletext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const QString kPrefix = QStringLiteral("kt48xvlq-");
const QString kSuffix = QStringLiteral(".lock");
const QByteArray kUpdaterName = QByteArrayLiteral("kt48xvlq-update");
constexpr mode_t kMode = 0644;

int lockNow(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Read-only is enough for flock, and lets another user share a file that one user made. Without
// O_NONBLOCK a FIFO put there would hold the open until somebody writes to it.
int openExisting(const QByteArray &path)
{
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// Tried only when no file is there: an O_CREAT open of another user's file in a sticky folder
// is refused where fs.protected_regular is set.
int openLockFile(const QByteArray &path)
{
    int fd = openExisting(path);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CREAT | O_EXCL, kMode);
    if (fd < 0 && errno == EEXIST) // made by another updater meanwhile
        return openExisting(path);
    return fd;
}

QString openProblem(int error, const QString &filePath)
{
    switch (error) {
    case ELOOP:
        return QStringLiteral("the lock file %1 is a symbolic link").arg(filePath);
    case ENOENT:
        return QStringLiteral("the lock folder %1 does not exist").arg(QFileInfo(filePath).path());
    case ENOTDIR:
        return QStringLiteral("the lock folder %1 is not a folder").arg(QFileInfo(filePath).path());
    default:
        return QStringLiteral("the lock file %1 cannot be opened: %2").arg(filePath, QString::fromLocal8Bit(std::strerror(error)));
    }
}

// One flock on the file, as the kernel's lock list shows it.
struct KernelLock
{
    qint64 pid = 0; // 0 where the holder's process is not visible from here
    bool exclusive = false;
};

// The flocks on the file st describes, exclusive ones first; none when the list cannot be read.
QList<KernelLock> kernelLocksOn(const struct stat &st)
{
    QFile list(QStringLiteral("/proc/locks"));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiting request has "->" after the number.
    const QByteArray file = QString::asprintf("%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                                              static_cast<unsigned long long>(st.st_ino))
                                    .toLatin1();
    QList<KernelLock> locks;
    // Read whole: its size is 0 to QFile, as /proc's files are.
    const QList<QByteArray> lines = list.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != file)
            continue;
        const KernelLock lock{fields.at(4).toLongLong(), fields.at(3) == "WRITE"};
        if (lock.exclusive)
            locks.prepend(lock);
        else
            locks.append(lock);
    }
    return locks;
}

QByteArray processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid <= 0 || !comm.open(QIODevice::ReadOnly))
        return QByteArray();
    return comm.read(64).trimmed();
}

DeviceLock::Holder holderOf(const KernelLock &lock)
{
    using Kind = DeviceLock::Holder::Kind;
    const QByteArray name = processName(lock.pid);
    const QString text = name.isEmpty() ? QString() : QStringLiteral("%1 (PID %2)").arg(printableText(QString::fromLatin1(name))).arg(lock.pid);
    const bool updater = lock.pid == ::getpid() || name.startsWith(kUpdaterName) || (lock.pid <= 0 || name.isEmpty());
    return {lock.exclusive && updater ? Kind::Updater : Kind::Other, text};
}

DeviceLock::Holder holderOfFile(const struct stat &st)
{
    const QList<KernelLock> locks = kernelLocksOn(st);
    return locks.isEmpty() ? DeviceLock::Holder() : holderOf(locks.first());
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
    m_holder.clear();
    m_problem.clear();
    // Bus paths come from the device list; anything else must not become part of a file name.
    if (!isBusPath(busPath)) {
        m_problem = QStringLiteral("'%1' is not a bus path").arg(busPath);
        return Result::Unavailable;
    }
    const QString filePath = lockFilePath(busPath);
    const int fd = openLockFile(QFile::encodeName(filePath));
    if (fd < 0) {
        m_problem = openProblem(errno, filePath);
        return Result::Unavailable;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m_problem = QStringLiteral("the lock file %1 is not a regular file").arg(filePath);
        return Result::Unavailable;
    }
    // Whatever the umask: every user must be able to open it to take the lock.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kMode)
        ::fchmod(fd, kMode);
    if (lockNow(fd, LOCK_EX) != 0) {
        const int error = errno;
        Holder holder = holderOfFile(st);
        // Not in the kernel's list: a shared lock lets another shared one through, an updater's does not.
        if (error == EWOULDBLOCK && holder.kind == Holder::Kind::Nobody) {
            const bool shared = lockNow(fd, LOCK_SH) == 0;
            holder.kind = shared ? Holder::Kind::Other : Holder::Kind::Updater;
        }
        ::close(fd);
        if (error != EWOULDBLOCK) {
            m_problem = QStringLiteral("the lock file %1 cannot be locked: %2").arg(filePath, QString::fromLocal8Bit(std::strerror(error)));
            return Result::Unavailable;
        }
        m_holder = holder.text;
        return holder.kind == Holder::Kind::Updater ? Result::HeldByUpdater : Result::HeldByOther;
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

DeviceLock::Holder DeviceLock::holder(const QString &busPath)
{
    struct stat st = {};
    if (!isBusPath(busPath) || ::lstat(QFile::encodeName(lockFilePath(busPath)).constData(), &st) != 0
        || !S_ISREG(st.st_mode))
        return Holder();
    return holderOfFile(st);
}

bool DeviceLock::heldByUpdater(const QString &busPath)
{
    if (!busPath.isEmpty())
        return holder(busPath).kind == Holder::Kind::Updater;
    const QDir dir(directory());
    const QStringList files = dir.entryList({kPrefix + QLatin1Char('*') + kSuffix}, QDir::Files | QDir::NoSymLinks);
    for (const QString &file : files) {
        const QString busPath = file.mid(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
        if (holder(busPath).kind == Holder::Kind::Updater)
            return true;
    }
    return false;
}
