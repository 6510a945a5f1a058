/*
 * Checks the helpers that turn 8-bit data into bytes below 0x80 and back. The field writers append
 * one integer as 7-bit groups, highest first, and the readers take it back through a cursor and a
 * remaining count that move only on success. packBytes and appendPacked handle whole blocks in
 * groups of seven bytes plus one byte of collected top bits. checksum7 sums an index range. Most
 * tests take their rows from a _data function, and output variables are filled with marker values
 * beforehand so that a write on failure would show.
 */
#include "messagetestsupport.h"

#include "messages/sevenbit.h"

#include <QtTest>

// Field writers and readers, 8-to-7 packing and the bulk-dump checksum.
class TestSevenBit : public QObject
{
    Q_OBJECT

private slots:
    void writers_data();
    void writers();
    void writersWithoutVector();
    void readers_data();
    void readers();
    void readersRejectMissingArguments();
    void fieldsRoundTrip();
    void packBytes_data();
    void packBytes();
    void packedLength_data();
    void packedLength();
    void packingFailures_data();
    void packingFailures();
    void checksum7_data();
    void checksum7();
};

// An 8-bit value takes two bytes, a 16-bit value three and a 32-bit value five, with the leftover
// high bits in the first. 0x1234 splits into 0, 0x24 and 0x34, since 0x24 * 128 + 0x34 = 0x1234.
void TestSevenBit::writers_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<ByteVector>("expected");

    QTest::newRow("8: 0x94 carries its top bit") << 8 << 0x94u << hexBytes("01 14");
    QTest::newRow("8: 0x74") << 8 << 0x74u << hexBytes("00 74");
    QTest::newRow("8: 0xFF") << 8 << 0xFFu << hexBytes("01 7F");
    QTest::newRow("16: 0x0050") << 16 << 0x0050u << hexBytes("00 00 50");
    QTest::newRow("16: 0x1234") << 16 << 0x1234u << hexBytes("00 24 34");
    QTest::newRow("16: 0xFFFF") << 16 << 0xFFFFu << hexBytes("03 7F 7F");
    // Bits 14 and 15 are the only ones set, so the first byte is 03 and the two full groups are 0.
    QTest::newRow("16: 0xC000 top bits only") << 16 << 0xC000u << hexBytes("03 00 00");
    QTest::newRow("32: 4096") << 32 << 4096u << hexBytes("00 00 00 20 00");
    QTest::newRow("32: 0xFFFFFFFF") << 32 << 0xFFFFFFFFu << hexBytes("0F 7F 7F 7F 7F");
    QTest::newRow("32: 0x12345678") << 32 << 0x12345678u << hexBytes("01 11 51 2C 78");
}

void TestSevenBit::writers()
{
    QFETCH(int, width);
    QFETCH(quint32, value);
    QFETCH(ByteVector, expected);

    // Writers append: what the vector already holds stays in front.
    ByteVector vector { 0x05 };
    bool ok = false;
    switch (width) {
    case 8:
        ok = appendField8(&vector, static_cast<std::uint8_t>(value));
        break;
    case 16:
        ok = appendField16(&vector, static_cast<std::uint16_t>(value));
        break;
    // Any width other than 8 or 16 is taken as 32.
    default:
        ok = appendField32(&vector, value);
        break;
    }
    QVERIFY(ok);
    // The marker byte is put in front of the expected bytes too, so a writer that cleared the
    // vector would fail.
    expected.insert(expected.begin(), 0x05);
    QCOMPARE(toHex(vector), toHex(expected));
}

void TestSevenBit::writersWithoutVector()
{
    QVERIFY(!appendField8(nullptr, 0x94));
    QVERIFY(!appendField16(nullptr, 0x1234));
    QVERIFY(!appendField32(nullptr, 4096));
}

// The left column is the count given to the reader, not the size of bytes. It can be smaller, so a
// refusal must come from the count alone.
void TestSevenBit::readers_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<ByteVector>("bytes");
    QTest::addColumn<int>("left");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("value");

    QTest::newRow("8: 01 14") << 8 << hexBytes("01 14") << 2 << true << 0x94u;
    // The last byte is used whole: 94 keeps its top bit although the first byte is 00.
    QTest::newRow("8: data byte not masked") << 8 << hexBytes("00 94") << 2 << true << 0x94u;
    // 3 * 128 + 0x14 = 0x194, and the 8-bit result keeps 0x94, so extra high bits are dropped
    // without an error.
    QTest::newRow("8: cut to 8 bits") << 8 << hexBytes("03 14") << 2 << true << 0x94u;
    QTest::newRow("8: one byte left") << 8 << hexBytes("01 14") << 1 << false << 0u;
    QTest::newRow("16: 00 24 34") << 16 << hexBytes("00 24 34") << 3 << true << 0x1234u;
    QTest::newRow("16: more bytes left than needed") << 16 << hexBytes("03 7F 7F 55") << 4 << true
                                                     << 0xFFFFu;
    QTest::newRow("16: only two bytes left") << 16 << hexBytes("00 24 34") << 2 << false << 0u;
    QTest::newRow("16: negative count") << 16 << hexBytes("00 24 34") << -1 << false << 0u;
    QTest::newRow("32: 00 00 00 20 00") << 32 << hexBytes("00 00 00 20 00") << 5 << true << 4096u;
    QTest::newRow("32: 0F 7F 7F 7F 7F") << 32 << hexBytes("0F 7F 7F 7F 7F") << 5 << true
                                        << 0xFFFFFFFFu;
    QTest::newRow("32: four bytes left") << 32 << hexBytes("0F 7F 7F 7F 7F") << 4 << false << 0u;
}

void TestSevenBit::readers()
{
    QFETCH(int, width);
    QFETCH(ByteVector, bytes);
    QFETCH(int, left);
    QFETCH(bool, ok);
    QFETCH(quint32, value);

    const std::uint8_t *cursor = bytes.data();
    int remaining = left;
    // A marker no row expects as a value; it must still be there after a failed read.
    quint32 result = 0xA5A5A5A5u;
    bool done = false;
    switch (width) {
    case 8: {
        std::uint8_t v = 0xA5;
        done = readField8(&cursor, &remaining, &v);
        // The narrow result is copied only on success. On failure the marker is set here by the
        // test itself, so the check on v below is what proves the reader left its output alone.
        result = done ? v : 0xA5A5A5A5u;
        QVERIFY(done || v == 0xA5);
        break;
    }
    case 16: {
        std::uint16_t v = 0xA5A5;
        done = readField16(&cursor, &remaining, &v);
        result = done ? v : 0xA5A5A5A5u;
        QVERIFY(done || v == 0xA5A5);
        break;
    }
    default:
        done = readField32(&cursor, &remaining, &result);
        break;
    }

    QCOMPARE(done, ok);
    // One byte for each started group of seven bits: 8 bits need 2, 16 need 3 and 32 need 5.
    const int widthBytes = width == 8 ? 2 : width == 16 ? 3 : 5;
    if (ok) {
        QCOMPARE(result, value);
        QCOMPARE(cursor, bytes.data() + widthBytes);
        QCOMPARE(remaining, left - widthBytes);
    } else {
        // For 32 bits this checks the reader's output directly, because result itself was passed
        // in. Cursor and count must also be unmoved, so a caller can stop at the field that
        // failed.
        QCOMPARE(result, 0xA5A5A5A5u);
        QCOMPARE(cursor, bytes.data());
        QCOMPARE(remaining, left);
    }
}

void TestSevenBit::readersRejectMissingArguments()
{
    // Five bytes are enough for the widest field, so each refusal below comes from the one missing
    // argument and not from a short input.
    const ByteVector bytes = hexBytes("01 02 03 04 05");
    const std::uint8_t *cursor = bytes.data();
    const std::uint8_t *nowhere = nullptr;
    int left = 5;
    std::uint8_t v8 = 0;
    std::uint16_t v16 = 0;
    std::uint32_t v32 = 0;

    QVERIFY(!readField8(nullptr, &left, &v8));
    // A valid pointer to a null cursor is a separate case from a null pointer to the cursor.
    QVERIFY(!readField8(&nowhere, &left, &v8));
    QVERIFY(!readField8(&cursor, nullptr, &v8));
    QVERIFY(!readField8(&cursor, &left, nullptr));
    QVERIFY(!readField16(nullptr, &left, &v16));
    QVERIFY(!readField16(&nowhere, &left, &v16));
    QVERIFY(!readField16(&cursor, nullptr, &v16));
    QVERIFY(!readField16(&cursor, &left, nullptr));
    QVERIFY(!readField32(nullptr, &left, &v32));
    QVERIFY(!readField32(&nowhere, &left, &v32));
    QVERIFY(!readField32(&cursor, nullptr, &v32));
    QVERIFY(!readField32(&cursor, &left, nullptr));

    // Even the calls that lacked only the output pointer must not have consumed anything.
    QCOMPARE(cursor, bytes.data());
    QCOMPARE(left, 5);
    QVERIFY(nowhere == nullptr);
}

void TestSevenBit::fieldsRoundTrip()
{
    // Three fields written back to back are read back in order by one cursor.
    const quint32 values32[] = { 0u, 1u, 0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0x0FFFFFFFu, 0x10000000u,
                                 0xDEADBEEFu, 0xFFFFFFFFu };
    // The values sit on both sides of the group borders at bits 7, 14 and 28, where a wrong shift
    // would show.
    for (quint32 v : values32) {
        // The neighbouring fields get values derived from v, so most rounds have three different
        // numbers and mixed-up fields are noticed. For 0xDEADBEEF the 8-bit field is 0xDD, with
        // its top bit set.
        const auto v16 = static_cast<std::uint16_t>(v ^ 0x5A5A);
        const auto v8 = static_cast<std::uint8_t>(v >> 3);
        ByteVector vector;
        QVERIFY(appendField16(&vector, v16));
        QVERIFY(appendField32(&vector, v));
        QVERIFY(appendField8(&vector, v8));
        // 3 + 5 + 2 bytes for the 16-, 32- and 8-bit fields.
        QCOMPARE(vector.size(), std::size_t(10));
        for (std::uint8_t b : vector)
            QVERIFY2(b < 0x80, qPrintable(toHex(vector)));

        const std::uint8_t *cursor = vector.data();
        int left = 10;
        std::uint16_t r16 = 0;
        std::uint32_t r32 = 0;
        std::uint8_t r8 = 0;
        QVERIFY(readField16(&cursor, &left, &r16));
        QVERIFY(readField32(&cursor, &left, &r32));
        QVERIFY(readField8(&cursor, &left, &r8));
        QCOMPARE(r16, v16);
        QCOMPARE(r32, v);
        QCOMPARE(r8, v8);
        QCOMPARE(left, 0);
        // With nothing left the reader must refuse, although the cursor itself is not null.
        QVERIFY(!readField8(&cursor, &left, &r8));
    }
}

void TestSevenBit::packBytes_data()
{
    QTest::addColumn<ByteVector>("data");
    QTest::addColumn<ByteVector>("expected");

    // A short group is filled up to seven with zeros. In the eighth byte the first data byte owns
    // 0x40, the next 0x20, and so on down to 0x01; here the first and third have top bits, so 0x40
    // + 0x10 = 0x50.
    QTest::newRow("80 01 FF") << hexBytes("80 01 FF") << hexBytes("00 01 7F 00 00 00 00 50");
    QTest::newRow("seven FF") << ByteVector(7, 0xFF) << ByteVector(8, 0x7F);
    ByteVector eightPacked(8, 0x7F);
    // The eighth data byte opens a second group: 7F, six zeros, and 40 for its top bit.
    const ByteVector tail = hexBytes("7F 00 00 00 00 00 00 40");
    eightPacked.insert(eightPacked.end(), tail.begin(), tail.end());
    QTest::newRow("eight FF") << ByteVector(8, 0xFF) << eightPacked;
    // Positions 1, 3, 5 and 7 of the first group give 0x40 + 0x10 + 0x04 + 0x01 = 0x55; position 2
    // of the second group gives 0x20.
    QTest::newRow("top bit of each position")
        << hexBytes("80 00 80 00 80 00 81  00 80")
        << hexBytes("00 00 00 00 00 00 01 55  00 00 00 00 00 00 00 20");
    QTest::newRow("single byte") << hexBytes("94") << hexBytes("14 00 00 00 00 00 00 40");
}

void TestSevenBit::packBytes()
{
    QFETCH(ByteVector, data);
    QFETCH(ByteVector, expected);

    // The old content must vanish, because packBytes replaces what the vector holds while
    // appendPacked keeps it.
    ByteVector packed { 0xEE };
    // The leading :: is needed because the test slot of the same name hides the global function
    // inside this class.
    QVERIFY(::packBytes(data.data(), static_cast<int>(data.size()), &packed));
    QCOMPARE(toHex(packed), toHex(expected));

    // appendPacked adds the same bytes after what the vector holds.
    ByteVector vector { 0x01 };
    QVERIFY(appendPacked(data.data(), static_cast<int>(data.size()), &vector));
    expected.insert(expected.begin(), 0x01);
    QCOMPARE(toHex(vector), toHex(expected));
}

void TestSevenBit::packedLength_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("packedLength");

    // Every started group of seven becomes eight bytes: 256 needs 37 groups and so 296 bytes, 276
    // needs 40 and 100 needs 15.
    QTest::newRow("256-byte block") << 256 << 296;
    QTest::newRow("276-byte area header") << 276 << 320;
    QTest::newRow("100-byte area header") << 100 << 120;
}

void TestSevenBit::packedLength()
{
    QFETCH(int, count);
    QFETCH(int, packedLength);

    ByteVector data(static_cast<std::size_t>(count));
    // 37 is odd, so 256 consecutive steps give 256 different byte values, with and without the top
    // bit.
    for (int i = 0; i < count; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + 11);
    ByteVector packed;
    QVERIFY(::packBytes(data.data(), count, &packed));
    QCOMPARE(static_cast<int>(packed.size()), packedLength);

    // Undo the packing independently: every data byte comes back, padding stays 0.
    for (std::size_t i = 0; i < packed.size(); ++i) {
        QVERIFY(packed[i] < 0x80);
        const std::size_t group = i / 8;
        const std::size_t slot = i % 8;
        // The eighth byte holds no data of its own; its bits are checked through the seven slots
        // before it.
        if (slot == 7)
            continue;
        // For i = 10 the group is 1 and the slot 2, so this is data byte 9, and its top bit is
        // 0x10 in packed[15].
        const std::size_t index = group * 7 + slot;
        const bool top = packed[group * 8 + 7] & (0x40 >> slot);
        const int restored = packed[i] | (top ? 0x80 : 0);
        // Past the end of the data the result must be 0, which also proves that the unused top
        // bits of the last group are clear.
        QCOMPARE(restored, index < data.size() ? int(data[index]) : 0);
    }
}

void TestSevenBit::packingFailures_data()
{
    QTest::addColumn<bool>("withData");
    QTest::addColumn<int>("count");

    // A count of 0 is an error too and does not give an empty result.
    QTest::newRow("no data") << false << 3;
    QTest::newRow("count 0") << true << 0;
    QTest::newRow("negative count") << true << -7;
}

void TestSevenBit::packingFailures()
{
    QFETCH(bool, withData);
    QFETCH(int, count);

    const ByteVector source = hexBytes("80 01 FF");
    const std::uint8_t *data = withData ? source.data() : nullptr;

    ByteVector packed { 0xEE };
    // On failure the vector keeps its marker, so packBytes must check its arguments before it
    // clears anything.
    QVERIFY(!::packBytes(data, count, &packed));
    QCOMPARE(toHex(packed), QStringLiteral("EE"));

    ByteVector vector { 0x05 };
    QVERIFY(!appendPacked(data, count, &vector));
    QCOMPARE(toHex(vector), QStringLiteral("05"));
}

// Both indexes are inclusive. The result is what brings the sum of the range to 0 modulo 0x80.
void TestSevenBit::checksum7_data()
{
    QTest::addColumn<ByteVector>("vector");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("expected");

    QTest::newRow("00 70 01 7F") << hexBytes("00 70 01 7F") << 0 << 3 << 0x10;
    // A sum of 0 must give 0 and not 0x80, so the difference has to be cut to seven bits as well.
    QTest::newRow("single 00") << hexBytes("00") << 0 << 0 << 0x00;
    QTest::newRow("single 01") << hexBytes("01") << 0 << 0 << 0x7F;
    // Indexes 7 to 10 pick 00 70 01 7F out of the whole message and give the checksum that stands
    // at index 11.
    QTest::newRow("range inside a message")
        << hexBytes("F0 43 00 3E 00 04 14 00 70 01 7F 10 F7") << 7 << 10 << 0x10;
    // 0xFF + 0xFF + 0x03 = 0x201, the low seven bits are 1, and 0x80 - 1 = 0x7F.
    QTest::newRow("8-bit bytes summed") << hexBytes("FF FF 03") << 0 << 2 << 0x7F;
    // An invalid range gives 0, which is also a valid checksum, so callers cannot detect the error
    // from the result.
    QTest::newRow("first negative") << hexBytes("01 02") << -1 << 1 << 0;
    QTest::newRow("last below first") << hexBytes("01 02") << 1 << 0 << 0;
    QTest::newRow("empty vector") << ByteVector() << 0 << 0 << 0;
    // The last index is part of the range, so the vector's length is already one too far.
    QTest::newRow("last at the length") << hexBytes("01 02") << 0 << 2 << 0;
}

void TestSevenBit::checksum7()
{
    QFETCH(ByteVector, vector);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, expected);

    QCOMPARE(int(::checksum7(vector, first, last)), expected);
}

QTEST_GUILESS_MAIN(TestSevenBit)
#include "tst_sevenbit.moc"
