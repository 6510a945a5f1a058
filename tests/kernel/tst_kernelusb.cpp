// Whole runs of the product on Linux's own USB stack: scripts/kernelbed boots Debian's kernel
// under QEMU with simulated devices behind real USB gadgets, and checks.sh runs there.
#include "../usb/testbedreport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class tst_KernelUsb : public QObject
{
    Q_OBJECT

private slots:
    void boot_data();
    void boot();
};

void tst_KernelUsb::boot_data()
{
    QTest::addColumn<QStringList>("bedOptions");
    QTest::addColumn<QString>("checks");
    QTest::addColumn<int>("devices");
    QTest::addColumn<QList<int>>("updated"); // the devices that must hold the image; the others are unwritten
    const QStringList two{QStringLiteral("--devices"), QStringLiteral("2")};
    QTest::newRow("midi, udevd") << two + QStringList{QStringLiteral("--interface"), QStringLiteral("midi")}
                                 << QStringLiteral("midi-udevd") << 2 << QList<int>{1, 2};
    QTest::newRow("vendor, udevd") << two + QStringList{QStringLiteral("--interface"), QStringLiteral("vendor")}
                                   << QStringLiteral("two-updates") << 2 << QList<int>{1, 2};
    QTest::newRow("midi, no udevd")
            << two + QStringList{QStringLiteral("--interface"), QStringLiteral("midi"), QStringLiteral("--no-udevd")}
            << QStringLiteral("two-updates") << 2 << QList<int>{1, 2};
    QTest::newRow("vendor, no udevd")
            << two + QStringList{QStringLiteral("--interface"), QStringLiteral("vendor"), QStringLiteral("--no-udevd")}
            << QStringLiteral("two-updates") << 2 << QList<int>{1, 2};
    // The second device comes while the first is written, and goes again during its restart: the
    // run follows the device it opened.
    QTest::newRow("a second device comes and goes")
            << two + QStringList{QStringLiteral("--plug"), QStringLiteral("2:3000"), QStringLiteral("--unplug"),
                                 QStringLiteral("2:9000")}
            << QStringLiteral("one-update") << 2 << QList<int>{1};

    // raw_gadget: every real device's layout at once, in expected.tsv's order; the mixer (3) and
    // the recorder (8) are updated.
    QStringList real;
    QFile expected(QStringLiteral(KT_SOURCE_DIR "/tests/usb/data/real/expected.tsv"));
    QVERIFY(expected.open(QIODevice::ReadOnly | QIODevice::Text));
    while (!expected.atEnd()) {
        const QString name = QString::fromUtf8(expected.readLine()).section(QLatin1Char('\t'), 0, 0);
        real << QStringLiteral("--descriptors") << QStringLiteral("tests/usb/data/real/%1.descriptors").arg(name);
    }
    QTest::newRow("real layouts") << real << QStringLiteral("real-layouts") << int(real.size() / 2) << QList<int>{3, 8};
    QTest::newRow("stalls")
            << QStringList{QStringLiteral("--descriptors"), QStringLiteral("tests/usb/data/real/class-midi-bulk-keyboard.descriptors"),
                           QStringLiteral("--sim-fault"), QStringLiteral("stall:out:10"), QStringLiteral("--sim-fault"),
                           QStringLiteral("stall:in:12")}
            << QStringLiteral("stalls") << 1 << QList<int>{1};
}

// One boot runs the row's checks; then the devices updated must hold the image byte for byte, and
// the others what they started with.
void tst_KernelUsb::boot()
{
    QFETCH(QStringList, bedOptions);
    QFETCH(QString, checks);
    QFETCH(int, devices);
    QFETCH(QList<int>, updated);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reportPath = dir.filePath(QStringLiteral("report"));

    QProcess bed;
    bed.setWorkingDirectory(QStringLiteral(KT_SOURCE_DIR));
    bed.start(QStringLiteral(KT_SOURCE_DIR "/scripts/kernelbed"),
              QStringList{QStringLiteral("--build"), QStringLiteral(KT_BUILD_DIR), QStringLiteral("--report"), reportPath}
                      + bedOptions
                      + QStringList{QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("tests/kernel/checks.sh"), checks});
    QVERIFY(bed.waitForFinished(570000));
    const QString out = QString::fromLocal8Bit(bed.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(bed.readAllStandardError());
    qInfo().noquote() << out << err.right(4000);

    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList notOk = lines.filter(QRegularExpression(QStringLiteral("^not ok ")));
    QVERIFY2(notOk.isEmpty(), qPrintable(notOk.join(QLatin1Char('\n'))));
    QVERIFY2(!lines.filter(QRegularExpression(QStringLiteral("^ok update"))).isEmpty(), "no update ran");
    QCOMPARE(bed.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bed.exitCode(), 0);

    Report report;
    QVERIFY(readReport(reportPath, &report));
    QCOMPARE(report.devices.size(), devices);
    for (auto device = report.devices.cbegin(); device != report.devices.cend(); ++device) {
        const bool written = updated.contains(device.key());
        QCOMPARE(device->mode, QStringLiteral("normal"));
        QCOMPARE(device->misdirectedBytes, qint64(0));
        QCOMPARE(device->versions.value(QStringLiteral("MAIN")), written ? QStringLiteral("V1.04") : QStringLiteral("V1.03"));
        QCOMPARE(firstSectorNotInFlash(*device) == -1, written);
    }
}

QTEST_GUILESS_MAIN(tst_KernelUsb)
#include "tst_kernelusb.moc"
