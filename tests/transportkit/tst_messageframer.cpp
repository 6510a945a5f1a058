// The framing of a byte stream into messages, fed in every kind of chunk.
#include "transportkit/messageframer.h"

#include <QtTest>

namespace {

// Feeds chunks written as hex to a MessageFramer and compares the pieces it gives back, and the
// number of bytes it still holds, with what each table row expects. Rows and results share one
// text notation: hexBytes turns a chunk into bytes, describe turns a piece back into text. The
// pieces of a row's chunks gather in one list, so their order and content are checked, but not
// which chunk brought them out. A second test clears the framer in the middle of a message.
ByteVector hexBytes(const QString &text)
{
    const QByteArray raw = QByteArray::fromHex(text.toLatin1());
    return ByteVector(raw.begin(), raw.end());
}

// "M F0 01 F7" for a whole message, "C ..." for one cut off, "L ..." for one too long.
QString describe(const MessageFramer::Piece &piece)
{
    // A kind that is neither Message nor CutOff reads as "L", so a kind added later needs its own
    // letter here.
    const char *kind = piece.kind == MessageFramer::Piece::Kind::Message ? "M"
            : piece.kind == MessageFramer::Piece::Kind::CutOff           ? "C"
                                                                         : "L";
    // Pieces are compared as text, so the expected pieces must be spelled as this prints them:
    // upper case, one space between bytes.
    const QByteArray bytes(reinterpret_cast<const char *>(piece.bytes.data()), qsizetype(piece.bytes.size()));
    return QString::fromLatin1(kind) + QLatin1Char(' ') + QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace

class TestMessageFramer : public QObject
{
    Q_OBJECT

private slots:
    void framesChunks_data();
    void framesChunks();
    void clearDropsTheUnfinishedMessage();
};

void TestMessageFramer::framesChunks_data()
{
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("pieces");
    // Bytes still held after the last chunk, the F0 that opened the message included.
    QTest::addColumn<int>("unfinished");

    QTest::newRow("one message") << 16 << QStringList{ "F0 01 02 F7" } << QStringList{ "M F0 01 02 F7" } << 0;
    QTest::newRow("shortest message") << 16 << QStringList{ "F0 F7" } << QStringList{ "M F0 F7" } << 0;
    QTest::newRow("byte by byte") << 16 << QStringList{ "F0", "01", "02", "F7" } << QStringList{ "M F0 01 02 F7" } << 0;
    QTest::newRow("two in one chunk") << 16 << QStringList{ "F0 01 F7 F0 02 F7" }
                                      << QStringList{ "M F0 01 F7", "M F0 02 F7" } << 0;
    QTest::newRow("second split across chunks") << 16 << QStringList{ "F0 01 F7 F0 02", "03 F7" }
                                                << QStringList{ "M F0 01 F7", "M F0 02 03 F7" } << 0;
    QTest::newRow("empty chunks") << 16 << QStringList{ "", "F0 01", "", "F7" } << QStringList{ "M F0 01 F7" } << 0;
    // An F7 with no message open ends nothing: 01 02 F7 is dropped whole and framing begins at the
    // F0.
    QTest::newRow("bytes before the start dropped") << 16 << QStringList{ "01 02 F7 F0 03 F7" }
                                                    << QStringList{ "M F0 03 F7" } << 0;
    QTest::newRow("bytes between messages dropped") << 16 << QStringList{ "F0 01 F7 05 06", "07 F0 02 F7" }
                                                    << QStringList{ "M F0 01 F7", "M F0 02 F7" } << 0;
    // The C piece ends before the new F0, which belongs to the message it opens.
    QTest::newRow("new start cuts off") << 16 << QStringList{ "F0 01 02 F0 03 F7" }
                                        << QStringList{ "C F0 01 02", "M F0 03 F7" } << 0;
    QTest::newRow("new start cuts off across chunks") << 16 << QStringList{ "F0 01", "F0 03 F7" }
                                                      << QStringList{ "C F0 01", "M F0 03 F7" } << 0;
    QTest::newRow("start after start") << 16 << QStringList{ "F0 F0 F7" } << QStringList{ "C F0", "M F0 F7" } << 0;
    // The limit counts F0 and F7 too: four bytes still make a whole message when the fourth is F7.
    QTest::newRow("longest message") << 4 << QStringList{ "F0 01 02 F7" } << QStringList{ "M F0 01 02 F7" } << 0;
    // The 03 is the fourth byte and no F7 has come, so the L piece ends there. 04 and the F7 after
    // it are dropped without a piece of their own.
    QTest::newRow("too long: cut at the largest length, rest dropped")
            << 4 << QStringList{ "F0 01 02", "03 04 F7 F0 05 F7" } << QStringList{ "L F0 01 02 03", "M F0 05 F7" } << 0;
    QTest::newRow("too long, then a start at once") << 4 << QStringList{ "F0 01 02 03 F0 F7" }
                                                    << QStringList{ "L F0 01 02 03", "M F0 F7" } << 0;
    // F0 02 from the first chunk and 03 from the second are held: 3 bytes, and no piece for them.
    QTest::newRow("unfinished at the end") << 16 << QStringList{ "F0 01 F7 F0 02", "03" }
                                           << QStringList{ "M F0 01 F7" } << 3;
    QTest::newRow("nothing but strays") << 16 << QStringList{ "01 F7 7F" } << QStringList{} << 0;
}

void TestMessageFramer::framesChunks()
{
    QFETCH(int, maxLength);
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, pieces);
    QFETCH(int, unfinished);
    // One framer serves the whole row, since a message may span chunks. The cast is needed because
    // braces refuse to narrow an int.
    MessageFramer framer{ std::size_t(maxLength) };
    std::vector<MessageFramer::Piece> framed;
    for (const QString &chunk : chunks) {
        const ByteVector bytes = hexBytes(chunk);
        framer.feed(bytes.data(), bytes.size(), &framed);
    }
    QStringList got;
    for (const MessageFramer::Piece &piece : framed)
        got << describe(piece);
    QCOMPARE(got, pieces);
    QCOMPARE(int(framer.unfinishedLength()), unfinished);
}

void TestMessageFramer::clearDropsTheUnfinishedMessage()
{
    MessageFramer framer{ 16 };
    std::vector<MessageFramer::Piece> framed;
    const ByteVector head = hexBytes("F0 01");
    const ByteVector tail = hexBytes("02 F7 F0 03 F7");
    framer.feed(head.data(), head.size(), &framed);
    // Had F0 01 survived this, the tail would complete it and the first piece would be M F0 01 02
    // F7. Dropped, it leaves 02 F7 as strays.
    framer.clear();
    QCOMPARE(framer.unfinishedLength(), std::size_t(0));
    framer.feed(tail.data(), tail.size(), &framed);
    // A failed QCOMPARE returns from the test, so framed[0] is read only when there is a piece.
    QCOMPARE(framed.size(), std::size_t(1));
    QCOMPARE(describe(framed[0]), QStringLiteral("M F0 03 F7"));
}

QTEST_GUILESS_MAIN(TestMessageFramer)
#include "tst_messageframer.moc"
