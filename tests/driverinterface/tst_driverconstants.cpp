/*
 * Compares the GUIDs, selectors, notification kinds, sizes and status codes visible through
 * usbbulkport.h with literals written out here. Each _data function fills a table of actual and
 * expected values, and Qt Test runs the slot of the same name once for each row. The rows share no
 * state and create no driver object, so their order does not matter.
 */
#include "driverinterface/usbbulkport.h"

#include <QtTest>

#include <cstring>

// The driver boundary's numbers, pinned to their literal values: the updater and the drivers
// share the header that defines them, so a slip there would pass every other test unnoticed.
class TestDriverConstants : public QObject
{
    Q_OBJECT

private slots:
    void ids_data();
    void ids();
    void numbers_data();
    void numbers();
};

void TestDriverConstants::ids_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected"); // the bytes of the GUID as laid out in memory
    // Copies the raw 16 bytes, so the byte order of the first three fields is compared too.
    const auto bytes = [](const GUID &id) { return QByteArray(reinterpret_cast<const char *>(&id), sizeof id); };
    // The last eight bytes come as a std::array because a built-in array parameter would decay to
    // a pointer and could not take a braced list.
    const auto guid = [](std::uint32_t a, std::uint16_t b, std::uint16_t c, std::array<std::uint8_t, 8> d) {
        GUID id{a, b, c, {}};
        std::memcpy(id.Data4, d.data(), 8);
        return QByteArray(reinterpret_cast<const char *>(&id), sizeof id);
    };
    QTest::newRow("service class") << bytes(CLSID_UsbBulkPortService)
                                   << guid(0x909CF5D1, 0x593F, 0x4919, {0xA9, 0xEA, 0x9B, 0x4E, 0x1C, 0x0A, 0x9D, 0x84});
    QTest::newRow("service interface") << bytes(IID_IUsbBulkPortService)
                                       << guid(0xEC3FF018, 0x843A, 0x492D, {0xBE, 0xEA, 0x6C, 0x4E, 0x8C, 0x04, 0x7F, 0x2E});
    QTest::newRow("observer interface") << bytes(IID_IUsbBulkPortObserver)
                                        << guid(0xD134A96A, 0x1848, 0x4723, {0xA2, 0x6E, 0x42, 0x28, 0x7F, 0x94, 0x07, 0xCB});
    QTest::newRow("IUnknown") << bytes(IID_IUnknown)
                              << guid(0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});
}

void TestDriverConstants::ids()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    // Hex gives two digits for each byte, so a mismatch can be traced to its byte by position.
    QCOMPARE(actual.toHex(), expected.toHex());
}

void TestDriverConstants::numbers_data()
{
    // Streamed values must have exactly the column's type, hence the casts and LL suffixes in the
    // rows.
    QTest::addColumn<qlonglong>("actual");
    QTest::addColumn<qlonglong>("expected");
    QTest::newRow("withdraw selector") << qlonglong(kObserverWithdraw) << 0LL;
    QTest::newRow("receive selector") << qlonglong(kObserverReceive) << 3LL;
    QTest::newRow("write-completion selector") << qlonglong(kObserverWriteCompletion) << 4LL;
    QTest::newRow("data-received kind") << qlonglong(kNotifyDataReceived) << 1LL;
    QTest::newRow("write-completed kind") << qlonglong(kNotifyWriteCompleted) << 4LL;
    QTest::newRow("write mode") << qlonglong(kWriteModeBulk) << 3LL;
    QTest::newRow("largest write") << qlonglong(kMaxWriteLength) << 65536LL;
    QTest::newRow("record size") << qlonglong(sizeof(UsbBulkDeviceInfo)) << 1564LL;
    QTest::newRow("vendor id offset") << qlonglong(UsbBulkDeviceInfo::kVendorIdOffset) << 16LL;
    QTest::newRow("product id offset") << qlonglong(UsbBulkDeviceInfo::kProductIdOffset) << 18LL;
    // The literal is unsigned. Going through int32_t makes it -2147483638, as the signed HRESULT
    // widens; directly it would become 2147483658.
    QTest::newRow("E_PENDING") << qlonglong(E_PENDING) << qlonglong(std::int32_t(0x8000000A));
    QTest::newRow("E_FAIL") << qlonglong(E_FAIL) << qlonglong(std::int32_t(0x80004005));
    QTest::newRow("E_NOINTERFACE") << qlonglong(E_NOINTERFACE) << qlonglong(std::int32_t(0x80004002));
    QTest::newRow("E_ACCESSDENIED") << qlonglong(E_ACCESSDENIED) << qlonglong(std::int32_t(0x80070005));
    // The macro combines the failure bit, facility 7 and the Win32 code: 0x80070000 with 170
    // (0xAA) gives 0x800700AA.
    QTest::newRow("busy") << qlonglong(HRESULT_FROM_WIN32(ERROR_BUSY)) << qlonglong(std::int32_t(0x800700AA));
}

void TestDriverConstants::numbers()
{
    QFETCH(qlonglong, actual);
    QFETCH(qlonglong, expected);
    QCOMPARE(actual, expected);
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestDriverConstants)
#include "tst_driverconstants.moc"
