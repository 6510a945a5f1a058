#include "driverinterface/devicerecord.h"

#include <QtTest>

// A record carries a transport's own name for where a device is; without one, the bus path
// stands. The place is read back only as printable text.
class TestDeviceRecord : public QObject
{
    Q_OBJECT

private slots:
    void location_data();
    void location();
};

void TestDeviceRecord::location_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("location");

    QTest::newRow("no place: the bus path") << QString() << QStringLiteral("3-1.4");
    QTest::newRow("a place of its own") << QStringLiteral("card2") << QStringLiteral("card2");
    // A space would split the name where it is shown; a control byte would act on the terminal.
    QTest::newRow("a space: none") << QStringLiteral("card 2") << QStringLiteral("3-1.4");
    QTest::newRow("a control byte: none") << QStringLiteral("card\x1b") << QStringLiteral("3-1.4");
    QTest::newRow("a long place is cut") << QString(80, QLatin1Char('p')) << QString(DeviceRecord::kPlaceSize - 1, QLatin1Char('p'));
}

void TestDeviceRecord::location()
{
    QFETCH(QString, place);
    QFETCH(QString, location);

    DeviceIdentity device;
    device.bus = 3;
    device.ports = {1, 4};
    device.serialNumber = "A1";
    device.place = place;
    UsbBulkDeviceInfo record;
    DeviceRecord::fill(device, &record);

    const DeviceIdentity read = DeviceRecord::identity(record);
    QCOMPARE(read.location(), location);
    QCOMPARE(read.serialNumber, QByteArray("A1"));
    QCOMPARE(read.ports, device.ports);
}

QTEST_APPLESS_MAIN(TestDeviceRecord)
#include "tst_devicerecord.moc"
