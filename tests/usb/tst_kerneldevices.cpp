// What the kernel's sysfs says is attached, the truth a device list is held against.
#include "usb/kerneldevices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Addresses = std::set<KernelDevices::Address>;
// Checks KernelDevices::addresses against small trees built in a temporary folder in the shape of
// sysfs. Each row names the folders to make, the numbers to put in their busnum and devnum files,
// and the set of addresses expected back. A separate test asks about a folder that does not exist.
// The set must be known to the meta-type system before it can be a column of the table.
Q_DECLARE_METATYPE(Addresses)

class tst_KernelDevices : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
    void noTreeIsNoAnswer();
};

// Each entry: "NAME" or "NAME busnum devnum"; a dash writes no such file.
void tst_KernelDevices::addresses_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<Addresses>("expected");
    QTest::newRow("root hubs and devices") << QStringList{QStringLiteral("usb1 1 1"), QStringLiteral("1-1 1 3"),
                                                          QStringLiteral("usb2 2 1"), QStringLiteral("2-1.4 2 7")}
                                           << Addresses{{1, 1}, {1, 3}, {2, 1}, {2, 7}};
    // The second interface has numbers of its own, 9 9, because one that repeats its device's 1 3
    // would vanish in the set unnoticed.
    QTest::newRow("interfaces are not devices") << QStringList{QStringLiteral("1-1 1 3"), QStringLiteral("1-1:1.0 1 3"),
                                                               QStringLiteral("1-1:1.1 9 9")}
                                                << Addresses{{1, 3}};
    // In turn: a devnum that is no number, no busnum file, bus 0 and a negative devnum. The good
    // entry after them must still be found.
    QTest::newRow("unreadable numbers are skipped")
            << QStringList{QStringLiteral("1-1 1 x"), QStringLiteral("1-2 - 4"), QStringLiteral("1-3 0 5"),
                           QStringLiteral("1-4 1 -2"), QStringLiteral("1-5 1 6")}
            << Addresses{{1, 6}};
    QTest::newRow("empty") << QStringList() << Addresses();
}

void tst_KernelDevices::addresses()
{
    QFETCH(QStringList, entries);
    QFETCH(Addresses, expected);
    QTemporaryDir root;
    for (const QString &entry : entries) {
        const QStringList f = entry.split(QLatin1Char(' '));
        QVERIFY(QDir(root.path()).mkpath(f[0]));
        // Field 1 goes to busnum and field 2 to devnum, so "1-2 - 4" makes a folder with only a
        // devnum.
        for (int i = 1; i < f.size(); ++i) {
            if (f[i] == QLatin1String("-"))
                continue;
            QFile file(root.filePath(f[0] + (i == 1 ? QStringLiteral("/busnum") : QStringLiteral("/devnum"))));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Attributes in sysfs end in a newline, so the reader has to cope with one.
            file.write(f[i].toLatin1() + '\n');
        }
    }
    // An address no row expects: it must be gone afterwards, which shows that the call replaces
    // the set's content instead of adding to it.
    Addresses found{{99, 99}};
    QVERIFY(KernelDevices::addresses(&found, root.path()));
    QCOMPARE(found, expected);
}

void tst_KernelDevices::noTreeIsNoAnswer()
{
    QTemporaryDir root;
    Addresses found;
    // Unlike the "empty" row, where the folder exists and the answer is true with no addresses.
    QVERIFY(!KernelDevices::addresses(&found, root.filePath(QStringLiteral("missing"))));
}

QTEST_GUILESS_MAIN(tst_KernelDevices)
#include "tst_kerneldevices.moc"
