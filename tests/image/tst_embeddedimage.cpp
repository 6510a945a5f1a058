/*
 * Compares three copies of the firmware image: the file on disk, the Qt resource compiled in, and
 * the bytes makeEmbeddedImage builds. It also runs the generator as a separate process to check
 * its exit codes, its usage text and the file it leaves. The first test ties the three copies
 * together, so the second needs only makeEmbeddedImage to judge a written file. The paths of the
 * image and of the generator are macros the build has to define.
 */
#include "tools/udf/embeddedimage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The committed firmware image is exactly what the generator writes, and it is what the program carries.
class tst_EmbeddedImage : public QObject
{
    Q_OBJECT

private slots:
    void regeneratesByteForByte();
    void generatorCommandLine_data();
    void generatorCommandLine();
};

void tst_EmbeddedImage::regeneratesByteForByte()
{
    QFile committed(QStringLiteral(KT_FIRMWARE_FILE));
    QVERIFY(committed.open(QIODevice::ReadOnly));
    const QByteArray onDisk = committed.readAll();
    QCOMPARE(onDisk.size(), 53648);
    QVERIFY(makeEmbeddedImage() == onDisk);

    // Compared with the same bytes again, so a program that carries a stale image fails even when
    // the generator and the file on disk agree.
    QFile resource(QStringLiteral(":/KT48xvLQ_main_V104.udf"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QVERIFY(resource.readAll() == onDisk);
}

void tst_EmbeddedImage::generatorCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("usageShown");
    QTest::addColumn<QString>("written"); // the file in the working folder afterwards, or none

    QTest::newRow("-h") << QStringList{"-h"} << 0 << true << "";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << true << "";
    QTest::newRow("unknown option") << QStringList{"-o"} << 2 << true << "";
    QTest::newRow("nothing") << QStringList{} << 2 << true << "";
    QTest::newRow("two files") << QStringList{"a.udf", "b.udf"} << 2 << true << "";
    QTest::newRow("a file") << QStringList{"a.udf"} << 0 << false << "a.udf";
    // The leading ./ keeps the argument from being taken for the option; the file then appears in
    // the working folder under the plain name -h.
    QTest::newRow("a file named with a dash") << QStringList{"./-h"} << 0 << false << "-h";
}

// Asked for its usage, or given something else than one file, the generator writes nothing.
void tst_EmbeddedImage::generatorCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, usageShown);
    QFETCH(QString, written);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess generator;
    generator.setWorkingDirectory(dir.path());
    generator.start(QStringLiteral(KT_MKUDF_PATH), arguments);
    QVERIFY(generator.waitForFinished(30000));
    QCOMPARE(generator.exitStatus(), QProcess::NormalExit);
    QCOMPARE(generator.exitCode(), exitCode);
    // Usage that was asked for is expected on standard output with exit code 0, usage after a
    // wrong call on standard error with 2.
    const QByteArray usage = exitCode == 0 ? generator.readAllStandardOutput() : generator.readAllStandardError();
    QCOMPARE(usage.startsWith("usage: kt48xvlq-mkudf OUTPUT\n"), usageShown);
    // Hidden files are listed too, so a stray dot file also fails the row.
    const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files, written.isEmpty() ? QStringList() : QStringList{written});
    if (!written.isEmpty()) {
        QFile file(dir.filePath(written));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == makeEmbeddedImage());
    }
}

QTEST_GUILESS_MAIN(tst_EmbeddedImage)
#include "tst_embeddedimage.moc"
