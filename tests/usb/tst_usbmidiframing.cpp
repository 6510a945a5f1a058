/*
 * Tests the packing of MIDI System Exclusive messages into four-byte USB-MIDI packets, and the way
 * back. The encoder is an object because it keeps the bytes of an unfinished packet from one call
 * to the next; decoding is a plain function that needs whole packets. Both append to the caller's
 * buffer, which lets the split tests gather several calls in one. Data rows are written in hex, a
 * packet being a header byte and three data bytes, padded with zeros.
 */
#include "usb/usbmidiframing.h"

#include <QtTest>

namespace {

// Spaces between the bytes are for the reader; fromHex() skips them.
ByteVector bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return ByteVector(raw.begin(), raw.end());
}

// Both sides of a comparison pass through this, so a failure prints readable bytes and the spacing
// used in a row does not matter.
QByteArray hexOf(const ByteVector &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex(' ');
}

} // namespace

class TestUsbMidiFraming : public QObject
{
    Q_OBJECT

private slots:
    void encodesMessages_data();
    void encodesMessages();
    void encodesAcrossSplits();
    void decodesPackets_data();
    void decodesPackets();
    void roundTripsAtEverySplit();
};

void TestUsbMidiFraming::encodesMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("packets");

    // Every end length: the last packet carries one, two or three bytes ending in F7.
    QTest::newRow("end with three") << QByteArray("f0 43 f7") << QByteArray("07 f0 43 f7");
    // F0 43 10 fills a packet, whose header 04 says that the message goes on. 20 F7 is left:
    // header 06 for an end with two bytes, then one zero of padding.
    QTest::newRow("end with two") << QByteArray("f0 43 10 20 f7")
                                  << QByteArray("04 f0 43 10 06 20 f7 00");
    QTest::newRow("end with one") << QByteArray("f0 43 10 f7") << QByteArray("04 f0 43 10 05 f7 00 00");
    QTest::newRow("two messages") << QByteArray("f0 01 f7 f0 02 03 f7")
                                  << QByteArray("07 f0 01 f7 04 f0 02 03 05 f7 00 00");
    QTest::newRow("byte outside a message") << QByteArray("fe f0 01 f7") << QByteArray("0f fe 00 00 07 f0 01 f7");
    // F0 01 was still waiting for a third byte when the next F0 came. It is dropped, so the output
    // holds the second message alone.
    QTest::newRow("new start cuts the unfinished") << QByteArray("f0 01 f0 02 f7")
                                                   << QByteArray("07 f0 02 f7");
}

void TestUsbMidiFraming::encodesMessages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, packets);
    const ByteVector input = bytesOf(bytes);
    UsbMidi::PacketEncoder encoder;
    ByteVector out;
    encoder.encode(input.data(), input.size(), &out);
    QCOMPARE(hexOf(out), hexOf(bytesOf(packets)));
    // These rows all finish their last message, so nothing may be left waiting for a later call.
    QCOMPARE(encoder.pending(), std::size_t(0));
}

void TestUsbMidiFraming::encodesAcrossSplits()
{
    // A message split after F0 43: the two bytes wait; nothing half-filled goes out.
    const ByteVector first = bytesOf("f0 43");
    const ByteVector second = bytesOf("10 20 f7");
    UsbMidi::PacketEncoder encoder;
    ByteVector out;
    encoder.encode(first.data(), first.size(), &out);
    QVERIFY(out.empty());
    QCOMPARE(encoder.pending(), std::size_t(2));
    // The same encoder must be used: it puts the waiting F0 43 in front of 10, giving the packets
    // that the unsplit message gives.
    encoder.encode(second.data(), second.size(), &out);
    QCOMPARE(hexOf(out), QByteArray("04 f0 43 10 06 20 f7 00"));
}

void TestUsbMidiFraming::decodesPackets_data()
{
    QTest::addColumn<QByteArray>("packets");
    QTest::addColumn<QByteArray>("bytes");
    // What a device took of a transfer that went out in part: single bytes count, notes do not.
    QTest::addColumn<int>("carried");

    QTest::newRow("every end length") << QByteArray("04 f0 43 10 05 f7 00 00 07 f0 01 f7 06 02 f7 00")
                                      << QByteArray("f0 43 10 f7 f0 01 f7 02 f7") << 9;
    // The header's upper four bits are the cable number. 14 is cable 1, and its bytes are neither
    // decoded nor counted, which leaves the 3 of the second packet.
    QTest::newRow("other cable skipped") << QByteArray("14 f0 43 10 07 f0 01 f7") << QByteArray("f0 01 f7") << 3;
    // The note adds 0, the single byte FE adds 1 and the message adds 3, hence 4, although FE is
    // not in the decoded bytes.
    QTest::newRow("note and single byte skipped") << QByteArray("09 90 40 7f 0f fe 00 00 07 f0 01 f7")
                                                  << QByteArray("f0 01 f7") << 4;
    QTest::newRow("padding skipped") << QByteArray("00 00 00 00 07 f0 01 f7") << QByteArray("f0 01 f7") << 3;
    QTest::newRow("partial packet dropped") << QByteArray("07 f0 01 f7 04 f0") << QByteArray("f0 01 f7") << 3;
    QTest::newRow("nothing") << QByteArray("") << QByteArray("") << 0;
}

void TestUsbMidiFraming::decodesPackets()
{
    QFETCH(QByteArray, packets);
    QFETCH(QByteArray, bytes);
    QFETCH(int, carried);
    const ByteVector input = bytesOf(packets);
    ByteVector out;
    UsbMidi::decodePackets(input.data(), input.size(), &out);
    QCOMPARE(hexOf(out), hexOf(bytesOf(bytes)));
    QCOMPARE(UsbMidi::carriedBytes(input.data(), input.size()), std::size_t(carried));
}

void TestUsbMidiFraming::roundTripsAtEverySplit()
{
    // Two messages of lengths that end the last packet with one, two and three bytes.
    const ByteVector stream = bytesOf("f0 43 10 4c 00 00 7e 00 f7 f0 43 10 4c 01 f7 f0 43 10 4c 02 03 f7");
    // Both ends are included, so one of the two calls gets no bytes at all in the first and the
    // last turn.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        UsbMidi::PacketEncoder encoder;
        ByteVector packets;
        encoder.encode(stream.data(), split, &packets);
        encoder.encode(stream.data() + split, stream.size() - split, &packets);
        QCOMPARE(packets.size() % UsbMidi::kPacketSize, std::size_t(0));
        // Moves in whole packets, because the decoder drops a partial one and remembers nothing
        // between calls. The check above also makes sure that the last cut falls exactly on the
        // end.
        for (std::size_t cut = 0; cut <= packets.size(); cut += UsbMidi::kPacketSize) {
            ByteVector decoded;
            UsbMidi::decodePackets(packets.data(), cut, &decoded);
            UsbMidi::decodePackets(packets.data() + cut, packets.size() - cut, &decoded);
            QCOMPARE(hexOf(decoded), hexOf(stream));
        }
    }
}

QTEST_APPLESS_MAIN(TestUsbMidiFraming)
#include "tst_usbmidiframing.moc"
