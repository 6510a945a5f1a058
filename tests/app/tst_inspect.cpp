#include "app/cli/exitcodes.h"
#include "app/cli/inspect.h"

#include <QTemporaryFile>
#include <QTest>
#include <QTextStream>

// The inspect command: what it prints for a good file and how it refuses a bad one.
class tst_Inspect : public QObject
{
    Q_OBJECT

private slots:
    void embeddedImage();
    void corruptedFile();
};

void tst_Inspect::embeddedImage()
{
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(QStringLiteral(":/KT48xvLQ_main_V104.udf"), out, err), int(kExitOk));
    out.flush();
    QVERIFY(errText.isEmpty());
    for (const char *line : {"Size:           53648 bytes", "CRC-32:         0x93FC7606", "Areas:          2",
                             "model name:     KT48xvLQ_MAIN", "header length:  276", "data length:    49152",
                             "area checksum:  0xAE", "area checksum:  0x73",
                             "0x50    4096    100    100    16      0x74    0x74",
                             "0x60    4096    100    100    16      0x73    0x73"})
        QVERIFY2(outText.contains(QLatin1String(line)), line);
    QVERIFY(!outText.contains(QLatin1String("MISMATCH")));
}

void tst_Inspect::corruptedFile()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(QByteArray(24, 'x'));
    file.close();
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(file.fileName(), out, err), int(kExitCorruptImage));
    err.flush();
    QCOMPARE(errText, QStringLiteral("Error: Update data is corrupted.\n"));
    QVERIFY(outText.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Inspect)
#include "tst_inspect.moc"
