#include "platform/devicelock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// The lock between updaters: one holder per bus path, given up with the process however it ends;
// told apart from other programs; never waiting on what another user put at its path.
class tst_DeviceLock : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void oneHolderPerPath();
    void heldByAnotherProcessUntilItEnds_data();
    void heldByAnotherProcessUntilItEnds();
    void unusableLockFiles_data();
    void unusableLockFiles();
    void everyUserCanTakeIt();
    void pathsThatCannotBeLockFiles_data();
    void pathsThatCannotBeLockFiles();

private:
    QString lockFile() const { return DeviceLock::lockFilePath(QStringLiteral("1-1")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_DeviceLock::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("KT48XVLQ_LOCK_DIR", QFile::encodeName(m_dir->path()));
}

void tst_DeviceLock::oneHolderPerPath()
{
    DeviceLock first;
    DeviceLock second;
    QVERIFY(!DeviceLock::heldByUpdater());
    QCOMPARE(first.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::Acquired);
    QCOMPARE(first.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::Acquired);
    QCOMPARE(second.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::HeldByUpdater);
    QCOMPARE(second.heldPath(), QString());
    QVERIFY(DeviceLock::heldByUpdater(QStringLiteral("1-1.4")));
    QVERIFY(DeviceLock::heldByUpdater());
    QVERIFY(!DeviceLock::heldByUpdater(QStringLiteral("1-2")));
    QCOMPARE(second.acquire(QStringLiteral("1-2")), DeviceLock::Result::Acquired);

    // Moving on to another device gives up the first.
    QCOMPARE(first.acquire(QStringLiteral("2-1")), DeviceLock::Result::Acquired);
    QCOMPARE(first.heldPath(), QStringLiteral("2-1"));
    QVERIFY(!DeviceLock::heldByUpdater(QStringLiteral("1-1.4")));
    first.release();
    second.release();
    QVERIFY(!DeviceLock::heldByUpdater());
}

void tst_DeviceLock::heldByAnotherProcessUntilItEnds_data()
{
    QTest::addColumn<QString>("programName");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<DeviceLock::Result>("result");
    QTest::newRow("an updater") << "kt48xvlq-update" << "-x" << DeviceLock::Result::HeldByUpdater;
    QTest::newRow("the dialog, its name cut by the kernel") << "kt48xvlq-updater" << "-x" << DeviceLock::Result::HeldByUpdater;
    QTest::newRow("another program") << "flock" << "-x" << DeviceLock::Result::HeldByOther;
    QTest::newRow("another program, shared") << "flock" << "-s" << DeviceLock::Result::HeldByOther;
    // No updater shares its lock.
    QTest::newRow("an updater's name, shared") << "kt48xvlq-update" << "-s" << DeviceLock::Result::HeldByOther;
}

// The holder is flock(1) under the name it is given: its process name is what tells an updater.
void tst_DeviceLock::heldByAnotherProcessUntilItEnds()
{
    QFETCH(QString, programName);
    QFETCH(QString, mode);
    QFETCH(DeviceLock::Result, result);
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty())
        QSKIP("flock(1) is not installed");
    QTemporaryDir bin;
    const QString program = bin.filePath(programName);
    QVERIFY(QFile::link(flock, program));
    // -o: cat, which ends with its input, does not hold the lock as well.
    QProcess holder;
    holder.start(program, {mode, QStringLiteral("-o"), lockFile(), QStringLiteral("cat")});
    QVERIFY(holder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(DeviceLock::holder(QStringLiteral("1-1")).kind != DeviceLock::Holder::Kind::Nobody, 5000);

    const DeviceLock::Holder seen = DeviceLock::holder(QStringLiteral("1-1"));
    const bool updater = result == DeviceLock::Result::HeldByUpdater;
    QCOMPARE(seen.kind, updater ? DeviceLock::Holder::Kind::Updater : DeviceLock::Holder::Kind::Other);
    QCOMPARE(seen.text, QStringLiteral("%1 (PID %2)").arg(programName.left(15)).arg(holder.processId()));
    QCOMPARE(DeviceLock::heldByUpdater(QStringLiteral("1-1")), updater);
    QCOMPARE(DeviceLock::heldByUpdater(), updater);
    DeviceLock lock;
    QCOMPARE(lock.acquire(QStringLiteral("1-1")), result);
    QCOMPARE(lock.holderText(), seen.text);

    // Killed, as a crashed updater would be: nothing is left to clean up.
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    QCOMPARE(lock.acquire(QStringLiteral("1-1")), DeviceLock::Result::Acquired);
}

void tst_DeviceLock::unusableLockFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::newRow("a FIFO, which no one writes") << "fifo" << "the lock file %1 is not a regular file";
    QTest::newRow("a folder") << "folder" << "the lock file %1 is not a regular file";
    QTest::newRow("a link to a file") << "symlink" << "the lock file %1 is a symbolic link";
    QTest::newRow("a dangling link") << "dangling" << "the lock file %1 is a symbolic link";
    QTest::newRow("no lock folder") << "no folder" << "the lock folder %2 does not exist";
    QTest::newRow("a file for the lock folder") << "file folder" << "the lock folder %2 is not a folder";
}

// Whatever is at the lock's path, taking the lock and looking at it end at once, and say why the
// lock cannot be used; nothing there is changed.
void tst_DeviceLock::unusableLockFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    const QString target = m_dir->filePath(QStringLiteral("target"));
    if (kind.endsWith(QLatin1String("folder")) && kind != QLatin1String("folder")) {
        const QString folder = m_dir->filePath(QStringLiteral("locks"));
        if (kind == QLatin1String("file folder"))
            QVERIFY(QFile(folder).open(QIODevice::WriteOnly));
        qputenv("KT48XVLQ_LOCK_DIR", QFile::encodeName(folder));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(lockFile()).constData(), 0666), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(lockFile()));
    } else {
        if (kind == QLatin1String("symlink"))
            QVERIFY(QFile(target).open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(target, lockFile()));
    }

    QElapsedTimer clock;
    clock.start();
    DeviceLock lock;
    QCOMPARE(lock.acquire(QStringLiteral("1-1")), DeviceLock::Result::Unavailable);
    QCOMPARE(lock.problem(), QString(problem).replace(QLatin1String("%1"), lockFile()).replace(QLatin1String("%2"), DeviceLock::directory()));
    QCOMPARE(DeviceLock::holder(QStringLiteral("1-1")).kind, DeviceLock::Holder::Kind::Nobody);
    QVERIFY(!DeviceLock::heldByUpdater());
    QVERIFY2(clock.elapsed() < 5000, "waited on the lock file");
    QCOMPARE(QFileInfo(target).exists(), kind == QLatin1String("symlink"));
}

// The file's mode is set whatever the umask, so that another user's updater can open it.
void tst_DeviceLock::everyUserCanTakeIt()
{
    const mode_t previous = ::umask(077);
    DeviceLock made;
    const DeviceLock::Result result = made.acquire(QStringLiteral("1-1"));
    // One left behind by a run under such a umask is mended by the next run of its owner.
    QFile old(DeviceLock::lockFilePath(QStringLiteral("1-2")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    ::umask(previous);
    QCOMPARE(result, DeviceLock::Result::Acquired);
    DeviceLock mended;
    QCOMPARE(mended.acquire(QStringLiteral("1-2")), DeviceLock::Result::Acquired);
    for (const QString &path : {QStringLiteral("1-1"), QStringLiteral("1-2")}) {
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(DeviceLock::lockFilePath(path)).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0644));
    }
}

void tst_DeviceLock::pathsThatCannotBeLockFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << "";
    QTest::newRow("climbs out") << "../1-1";
    QTest::newRow("a folder in it") << "1-1/2";
    QTest::newRow("not a bus path") << "sda";
    QTest::newRow("a line end") << "1-1\n";
}

void tst_DeviceLock::pathsThatCannotBeLockFiles()
{
    QFETCH(QString, path);
    DeviceLock lock;
    QCOMPARE(lock.acquire(path), DeviceLock::Result::Unavailable);
    QVERIFY(!DeviceLock::heldByUpdater());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!QFile::exists(QDir(m_dir->path()).filePath(QStringLiteral("../kt48xvlq-1-1.lock"))));
}

QTEST_GUILESS_MAIN(tst_DeviceLock)
#include "tst_devicelock.moc"
