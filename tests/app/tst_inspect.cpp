#include "app/cli/exitcodes.h"
#include "app/cli/inspect.h"

#include <QTemporaryDir>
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
    void unreadableFile_data();
    void unreadableFile();
};

void tst_Inspect::embeddedImage()
{
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(QStringLiteral(":/KT48xvLQ_main_V104.udf"), out, err), int(kExitOk));
    out.flush();
    QVERIFY(errText.isEmpty());
    for (const char *line : {"File:           built-in image (KT48xvLQ_main_V104.udf)", "Size:           53648 bytes", "CRC-32:         0x93FC7606", "Areas:          2",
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

void tst_Inspect::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << QStringLiteral("missing.udf") << QStringLiteral("No such file or directory");
    QTest::newRow("a folder") << QString() << QStringLiteral("file to open is a directory");
}

void tst_Inspect::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = name.isEmpty() ? dir.path() : dir.filePath(name);
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    QCOMPARE(runInspect(path, out, err), int(kExitUsage));
    err.flush();
    QCOMPARE(errText, QStringLiteral("kt48xvlq-update: cannot read %1: %2\n").arg(path, reason));
    QVERIFY(outText.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Inspect)
#include "tst_inspect.moc"
