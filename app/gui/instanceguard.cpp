#include "instanceguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kRequest[] = "activate\n";
constexpr char kAnswer[] = "ok\n";
// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequestLength = 64;

// A folder only this user can enter, so that nobody else can take or fake the lock or socket.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

InstanceGuard::InstanceGuard(const QString &mutexName, QObject *parent)
    : QObject(parent)
{
    const QString dir = runtimeDirectory();
    if (dir.isEmpty() || mutexName.isEmpty())
        return;
    // The name may be long and hold any character; its hash makes a safe, short file name.
    const QString key = QString::fromLatin1(
            QCryptographicHash::hash(mutexName.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    const QString base = dir + QStringLiteral("/kt48xvlq-updater-") + key;
    m_lockPath = base + QStringLiteral(".lock");
    m_serverPath = base + QStringLiteral(".sock");
}

InstanceGuard::~InstanceGuard()
{
    stopListening();
    // The lock file stays: removing it would let a copy that opened it just before lock a file
    // nobody else can find any more.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

InstanceGuard::Result InstanceGuard::acquire()
{
    if (m_lockFd >= 0)
        return Result::Acquired;
    if (m_lockPath.isEmpty())
        return Result::Unguarded;
    // Not inherited by child processes, which would otherwise keep the lock after we end.
    const int fd = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0)
        return Result::Unguarded;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        m_lockFd = fd;
        return Result::Acquired;
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Result::AlreadyRunning : Result::Unguarded;
}

bool InstanceGuard::listen()
{
    if (m_lockFd < 0)
        return false;
    if (m_server)
        return m_server->isListening();
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there belongs to a copy that has died.
    QLocalServer::removeServer(m_serverPath);
    if (!m_server->listen(m_serverPath))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { takeRequest(socket); });
            takeRequest(socket);
        }
    });
    return true;
}

void InstanceGuard::stopListening()
{
    delete m_server;
    m_server = nullptr;
}

void InstanceGuard::takeRequest(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestLength)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequestLength + 1);
    if (line == kRequest) {
        emit activationRequested();
        socket->write(kAnswer);
        socket->flush();
    }
    socket->disconnectFromServer();
}

bool InstanceGuard::requestActivation(int timeoutMs) const
{
    if (m_serverPath.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_serverPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine(kMaxRequestLength + 1) == kAnswer;
}

QString InstanceGuard::executablePath()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

QString InstanceGuard::mutexName(const QString &programPath)
{
    return programPath.toLower().remove(QLatin1Char('\\'));
}

QString InstanceGuard::runtimeDirectory()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && xdg.startsWith('/') && isPrivateFolder(xdg))
        return QFile::decodeName(xdg);

    const QString fallback = QDir::tempPath() + QStringLiteral("/kt48xvlq-updater-") + QString::number(::getuid());
    const QByteArray path = QFile::encodeName(fallback);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return isPrivateFolder(path) ? fallback : QString();
}
