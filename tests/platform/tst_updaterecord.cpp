#include "platform/updaterecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Unconfirmed updates remembered per device, in files whose names nothing from the device can steer.
class tst_UpdateRecord : public QObject
{
    Q_OBJECT

private slots:
    void remembersEachDeviceApart_data();
    void remembersEachDeviceApart();
    void neverFollowsALink();
};

void tst_UpdateRecord::remembersEachDeviceApart_data()
{
    QTest::addColumn<QString>("busPath");
    QTest::addColumn<QByteArray>("serial");
    QTest::newRow("by serial number") << "1-1" << QByteArray("KT0001");
    QTest::newRow("by place, without a serial number") << "1-2.3" << QByteArray();
    QTest::newRow("a serial number that names a path") << "1-1" << QByteArray("../../etc/passwd");
    QTest::newRow("a serial number with control characters") << "1-1" << QByteArray("KT\n\0001", 5);
    QTest::newRow("the longest serial number a record holds") << "1-1" << QByteArray(127, 'S');
}

void tst_UpdateRecord::remembersEachDeviceApart()
{
    QFETCH(QString, busPath);
    QFETCH(QByteArray, serial);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("state/kt48xvlq-updater"));
    UpdateRecord record(folder);
    QVERIFY(!record.isUnfinished(busPath, serial));
    QVERIFY(record.setUnfinished(busPath, serial, true));
    QVERIFY(record.isUnfinished(busPath, serial));
    // Another device is not this one; with a serial number, its place does not matter.
    QVERIFY(!record.isUnfinished(busPath, serial + "x"));
    QVERIFY(!record.isUnfinished(QStringLiteral("9-9"), QByteArray("other")));
    QCOMPARE(record.isUnfinished(QStringLiteral("9-9"), serial), !serial.isEmpty());
    // Whatever the serial number holds, the record is one plain file in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("state")});
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    QVERIFY(record.setUnfinished(busPath, serial, false));
    QVERIFY(!record.isUnfinished(busPath, serial));
    QVERIFY(record.setUnfinished(busPath, serial, false)); // nothing to forget
}

// A link planted where the record goes is neither written through nor read as a record.
void tst_UpdateRecord::neverFollowsALink()
{
    QTemporaryDir dir;
    UpdateRecord record(dir.path());
    QVERIFY(record.setUnfinished(QStringLiteral("1-1"), "KT0001", true));
    const QString file = QDir(dir.path()).entryList(QDir::Files).value(0);
    QVERIFY(QFile::remove(dir.filePath(file)));
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(QFile::link(target, dir.filePath(file)));
    QVERIFY(!record.setUnfinished(QStringLiteral("1-1"), "KT0001", true));
    QVERIFY(!QFile::exists(target));
    QVERIFY(!record.isUnfinished(QStringLiteral("1-1"), "KT0001"));
}

QTEST_GUILESS_MAIN(tst_UpdateRecord)
#include "tst_updaterecord.moc"
