#include "tools/udf/embeddedimage.h"

#include <QFile>
#include <QTest>

// The committed firmware image is exactly what the generator writes, and it is what the program carries.
class tst_EmbeddedImage : public QObject
{
    Q_OBJECT

private slots:
    void regeneratesByteForByte();
};

void tst_EmbeddedImage::regeneratesByteForByte()
{
    QFile committed(QStringLiteral(KT_FIRMWARE_FILE));
    QVERIFY(committed.open(QIODevice::ReadOnly));
    const QByteArray onDisk = committed.readAll();
    QCOMPARE(onDisk.size(), 53648);
    QVERIFY(makeEmbeddedImage() == onDisk);

    QFile resource(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QVERIFY(resource.readAll() == onDisk);
}

QTEST_GUILESS_MAIN(tst_EmbeddedImage)
#include "tst_embeddedimage.moc"
