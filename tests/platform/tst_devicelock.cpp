#include "platform/devicelock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The lock between updaters: one holder per bus path, given up with the process however it ends.
class tst_DeviceLock : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void oneHolderPerPath();
    void heldByAnotherProcessUntilItEnds();
    void pathsThatCannotBeLockFiles_data();
    void pathsThatCannotBeLockFiles();

private:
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
    QVERIFY(!DeviceLock::heldElsewhere());
    QCOMPARE(first.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::Acquired);
    QCOMPARE(first.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::Acquired);
    QCOMPARE(second.acquire(QStringLiteral("1-1.4")), DeviceLock::Result::HeldElsewhere);
    QCOMPARE(second.heldPath(), QString());
    QVERIFY(DeviceLock::heldElsewhere(QStringLiteral("1-1.4")));
    QVERIFY(DeviceLock::heldElsewhere());
    QVERIFY(!DeviceLock::heldElsewhere(QStringLiteral("1-2")));
    QCOMPARE(second.acquire(QStringLiteral("1-2")), DeviceLock::Result::Acquired);

    // Moving on to another device gives up the first.
    QCOMPARE(first.acquire(QStringLiteral("2-1")), DeviceLock::Result::Acquired);
    QCOMPARE(first.heldPath(), QStringLiteral("2-1"));
    QVERIFY(!DeviceLock::heldElsewhere(QStringLiteral("1-1.4")));
    first.release();
    second.release();
    QVERIFY(!DeviceLock::heldElsewhere());
}

void tst_DeviceLock::heldByAnotherProcessUntilItEnds()
{
    const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
    if (flock.isEmpty())
        QSKIP("flock(1) is not installed");
    QProcess holder;
    holder.start(flock, {QStringLiteral("-o"), DeviceLock::lockFilePath(QStringLiteral("1-1")), QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(DeviceLock::heldElsewhere(QStringLiteral("1-1")), 5000);
    DeviceLock lock;
    QCOMPARE(lock.acquire(QStringLiteral("1-1")), DeviceLock::Result::HeldElsewhere);

    // Killed, as a crashed updater would be: nothing is left to clean up.
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    QCOMPARE(lock.acquire(QStringLiteral("1-1")), DeviceLock::Result::Acquired);
}

void tst_DeviceLock::pathsThatCannotBeLockFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << "";
    QTest::newRow("climbs out") << "../1-1";
    QTest::newRow("a folder in it") << "1-1/2";
    QTest::newRow("not a bus path") << "sda";
}

void tst_DeviceLock::pathsThatCannotBeLockFiles()
{
    QFETCH(QString, path);
    DeviceLock lock;
    QCOMPARE(lock.acquire(path), DeviceLock::Result::Unavailable);
    QVERIFY(!DeviceLock::heldElsewhere());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!QFile::exists(QDir(m_dir->path()).filePath(QStringLiteral("../kt48xvlq-1-1.lock"))));
}

QTEST_GUILESS_MAIN(tst_DeviceLock)
#include "tst_devicelock.moc"
