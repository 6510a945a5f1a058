/*
 * Exercises InstanceGuard from both sides within one process: mutexName turns a path into a name,
 * acquire takes a file lock under that name, and a guard that was turned away can ask the holder
 * through a local socket to come forward. init points XDG_RUNTIME_DIR at a new private folder and
 * cleanup restores it, so the locks and sockets of one test cannot meet those of another. A holder
 * calls acquire and then listen. It answers from its event loop, which is why the asking side runs
 * in a thread of its own where an answer is expected.
 */
#include "app/gui/instanceguard.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// The single-instance guard inside one process: the name rule, the lock and the request to come
// to the front. The tests with real second processes are in tst_updaterapp.
class tst_InstanceGuard : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void mutexName_data();
    void mutexName();
    void samePathsExcludeEachOther_data();
    void samePathsExcludeEachOther();
    void lockGoesWithItsHolder();
    void runtimeDirectoryMustBePrivate();
    void activationRequest();
    void requestWithoutAnswer_data();
    void requestWithoutAnswer();
    void socketLeftByDeadCopyIsReplaced();

private:
    QTemporaryDir *m_runtime = nullptr;
    QByteArray m_savedRuntime;
};

void tst_InstanceGuard::init()
{
    // Each test gets a runtime folder of its own, private as the system makes it.
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    m_runtime = new QTemporaryDir;
    QVERIFY(m_runtime->isValid());
    QVERIFY(QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

void tst_InstanceGuard::cleanup()
{
    delete m_runtime;
    m_runtime = nullptr;
    // A null array means that the variable was not set at all, which is different from set but
    // empty.
    if (m_savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
}

void tst_InstanceGuard::mutexName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");

    QTest::newRow("program file") << "C:\\Tools\\Fw\\Upd.exe" << "c:toolsfwupd.exe";
    QTest::newRow("upper case") << "C:\\TOOLS\\FW\\UPD.EXE" << "c:toolsfwupd.exe";
    // This path and the next both lose their backslashes and give c:abc.exe, so two different
    // files can share one name; samePathsExcludeEachOther has a row for that case too.
    QTest::newRow("moved backslashes") << "C:\\ab\\c.exe" << "c:abc.exe";
    QTest::newRow("other moved backslashes") << "C:\\a\\bc.exe" << "c:abc.exe";
    QTest::newRow("unicode lower-casing") << "D:\\\u00C4rger\\\u00DCPD.exe" << "d:\u00E4rger\u00FCpd.exe";
    QTest::newRow("slashes stay") << "/opt/KT48xvLQ/bin/kt48xvlq-updater" << "/opt/kt48xvlq/bin/kt48xvlq-updater";
    QTest::newRow("empty") << "" << "";
}

void tst_InstanceGuard::mutexName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(InstanceGuard::mutexName(path), name);
}

void tst_InstanceGuard::samePathsExcludeEachOther_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("excluded");

    QTest::newRow("same file") << "C:\\Tools\\Fw\\Upd.exe" << "C:\\Tools\\Fw\\Upd.exe" << true;
    QTest::newRow("letter case differs") << "C:\\Tools\\Fw\\Upd.exe" << "c:\\tools\\FW\\upd.EXE" << true;
    QTest::newRow("backslashes elsewhere") << "C:\\ab\\c.exe" << "C:\\a\\bc.exe" << true;
    QTest::newRow("two folders") << "C:\\One\\Upd.exe" << "C:\\Two\\Upd.exe" << false;
}

void tst_InstanceGuard::samePathsExcludeEachOther()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, excluded);

    // Both guards live until the end of the test, so the second acquire meets a lock that is still
    // held, by another object of the same process.
    InstanceGuard a(InstanceGuard::mutexName(first));
    InstanceGuard b(InstanceGuard::mutexName(second));
    QCOMPARE(a.acquire(), InstanceGuard::Result::Acquired);
    QCOMPARE(b.acquire(), excluded ? InstanceGuard::Result::AlreadyRunning : InstanceGuard::Result::Acquired);
    QVERIFY(a.lockFilePath().startsWith(m_runtime->path() + QLatin1Char('/')));
}

void tst_InstanceGuard::lockGoesWithItsHolder()
{
    const QString name = InstanceGuard::mutexName(QStringLiteral("C:\\Tools\\Upd.exe"));
    // On the heap, so that the holder can be destroyed in the middle of the test while the second
    // guard lives on.
    auto first = std::make_unique<InstanceGuard>(name);
    QCOMPARE(first->acquire(), InstanceGuard::Result::Acquired);
    QVERIFY(first->isHeld());
    InstanceGuard second(name);
    QCOMPARE(second.acquire(), InstanceGuard::Result::AlreadyRunning);
    QVERIFY(!second.isHeld());
    first.reset();
    // The file is still there; only the lock on it counted.
    QVERIFY(QFile::exists(second.lockFilePath()));
    // The object that was turned away before may try again; a failed acquire does not spoil it.
    QCOMPARE(second.acquire(), InstanceGuard::Result::Acquired);
}

void tst_InstanceGuard::runtimeDirectoryMustBePrivate()
{
    QCOMPARE(InstanceGuard::runtimeDirectory(), m_runtime->path());

    // A folder others may write into is not used for the lock.
    QVERIFY(::chmod(QFile::encodeName(m_runtime->path()).constData(), 0777) == 0);
    const QString fallback = InstanceGuard::runtimeDirectory();
    QVERIFY(fallback != m_runtime->path());
    // An empty result passes too. A folder that is returned must lie under the temporary path and
    // give the group no write access and others neither read nor write access: mode 0700 leaves
    // nothing of the mask, while 0755 would leave the read bit for others.
    if (!fallback.isEmpty()) {
        QVERIFY(fallback.startsWith(QDir::tempPath()));
        QCOMPARE(QFileInfo(fallback).permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther),
                 QFile::Permissions());
    }
    QVERIFY(::chmod(QFile::encodeName(m_runtime->path()).constData(), 0700) == 0);
}

void tst_InstanceGuard::activationRequest()
{
    const QString name = InstanceGuard::mutexName(QStringLiteral("C:\\Tools\\Upd.exe"));
    InstanceGuard first(name);
    QCOMPARE(first.acquire(), InstanceGuard::Result::Acquired);
    QVERIFY(first.listen());
    QSignalSpy spy(&first, &InstanceGuard::activationRequested);
    QVERIFY(spy.isValid());

    InstanceGuard second(name);
    QCOMPARE(second.acquire(), InstanceGuard::Result::AlreadyRunning);
    // A second copy waits for the answer, so it asks from a thread while this one serves.
    std::atomic<bool> answered{ false };
    std::thread asker([&] { answered = second.requestActivation(5000); });
    // QTRY_VERIFY runs the event loop while it waits, which lets first accept the connection and
    // answer. A direct call on this thread would block the very loop that has to serve it.
    QTRY_VERIFY(answered.load());
    asker.join();
    QCOMPARE(spy.count(), 1);

    // Anything but the request is ignored.
    QLocalSocket stranger;
    stranger.connectToServer(first.serverPath());
    QVERIFY(stranger.waitForConnected(2000));
    stranger.write("format c:\n");
    QVERIFY(stranger.waitForBytesWritten(2000));
    // The disconnection is awaited before the count is looked at again, so that the guard has
    // dealt with the connection and the check is not merely too early.
    QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(spy.count(), 1);
}

void tst_InstanceGuard::requestWithoutAnswer_data()
{
    QTest::addColumn<bool>("silentListener");
    QTest::newRow("nobody listens") << false;
    QTest::newRow("listener never answers") << true;
}

void tst_InstanceGuard::requestWithoutAnswer()
{
    QFETCH(bool, silentListener);
    const QString name = InstanceGuard::mutexName(QStringLiteral("C:\\Tools\\Upd.exe"));
    InstanceGuard first(name);
    QCOMPARE(first.acquire(), InstanceGuard::Result::Acquired);
    // A listening socket lets a connection through even though nobody accepts or answers it, so
    // this row tests the wait for the reply rather than the connecting.
    QLocalServer silent;
    if (silentListener)
        QVERIFY(silent.listen(first.serverPath()));

    InstanceGuard second(name);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!second.requestActivation(300));
    // Ten times the 300 ms allowed, so it catches a request that hangs, not one that is a little
    // late.
    QVERIFY(clock.elapsed() < 3000);
}

void tst_InstanceGuard::socketLeftByDeadCopyIsReplaced()
{
    const QString name = InstanceGuard::mutexName(QStringLiteral("C:\\Tools\\Upd.exe"));
    InstanceGuard next(name);
    QCOMPARE(next.acquire(), InstanceGuard::Result::Acquired);

    // A socket file whose listener is gone, as a copy that crashed leaves it.
    const QByteArray path = QFile::encodeName(next.serverPath());
    // A bare socket is used because QLocalServer would remove its file on closing; closing a
    // descriptor leaves the file that bind created.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Strictly shorter, so that the zero-filled rest of sun_path ends the string.
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(next.serverPath()));

    // Binding to a path that already exists fails, so listen has to clear the dead file away
    // before it can succeed.
    QVERIFY(next.listen());
    QSignalSpy spy(&next, &InstanceGuard::activationRequested);
    QVERIFY(spy.isValid());
    std::atomic<bool> answered{ false };
    std::thread asker([&] {
        InstanceGuard other(name);
        answered = other.requestActivation(5000);
    });
    QTRY_VERIFY(answered.load());
    asker.join();
    QCOMPARE(spy.count(), 1);
}

QTEST_MAIN(tst_InstanceGuard)
#include "tst_instanceguard.moc"
