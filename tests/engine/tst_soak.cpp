// Many whole updates in one process, each with its own cutting, joining and timing of the
// device's replies: every one completes with exact flash, and nothing piles up from run to run.
#include "updaterun.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <malloc.h>

namespace {

constexpr int kRuns = 50;
// The first half settles what stays; from there on nothing may grow.
constexpr int kWarmUpRuns = kRuns / 2;

struct Resources
{
    int threads = 0;
    QStringList threadNames; // to tell which one stayed
    int descriptors = 0;
    qint64 residentKb = 0;
};

Resources resourcesNow()
{
    Resources r;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Threads:"))
                r.threads = line.mid(8).trimmed().toInt();
            else if (line.startsWith("VmRSS:"))
                r.residentKb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly))
            r.threadNames.append(QString::fromLocal8Bit(name.readAll().trimmed()));
    }
    r.descriptors = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
    return r;
}

// The sanitizers keep freed memory aside and grow their own tables, so resident memory only
// means something in a plain build.
constexpr bool kPlainBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        false;
#else
        true;
#endif

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void consecutiveUpdates();
};

void tst_Soak::initTestCase()
{
    // Each run's new worker threads would otherwise lead glibc to open further malloc arenas, up
    // to eight per core, each a step of resident memory that belongs to the allocator.
    mallopt(M_ARENA_MAX, 1);
}

void tst_Soak::consecutiveUpdates()
{
    UpdateFile image;
    QVERIFY(image.load(kEmbeddedImage));
    Resources settled;
    Resources peak;
    for (int i = 1; i <= kRuns; ++i) {
        {
            SimConfig config = fastDevice();
            config.chunking = true;
            config.chunkSeed = std::uint32_t(i);
            config.replyJitterMs = 3;
            SimDriver driver(config);
            driver.install();
            UpdateRun run(kTimeScale / 2);
            run.start();
            QTRY_VERIFY_WITH_TIMEOUT(run.finished, 60000);
            QVERIFY2(run.failedCommand == 0, qPrintable(QStringLiteral("run %1 failed at %2").arg(i).arg(run.failedCommand)));
            QCOMPARE(run.progress.last(), 208);
            QCOMPARE(firstSectorNotInFlash(driver, image), -1);
            QCOMPARE(driver.misusedWriteCount(), 0);
        }
        const Resources now = resourcesNow();
        qInfo("run %d: %d threads, %d descriptors, %lld kB resident", i, now.threads, now.descriptors, now.residentKb);
        if (i == kWarmUpRuns) {
            settled = now;
            peak = now;
        } else if (i > kWarmUpRuns) {
            if (now.threads > peak.threads)
                peak.threadNames = now.threadNames;
            peak.threads = qMax(peak.threads, now.threads);
            peak.descriptors = qMax(peak.descriptors, now.descriptors);
        }
    }
    const Resources last = resourcesNow();
    // Every run's workers and port are gone once its driver and engine are.
    QCOMPARE(last.threads, settled.threads);
    QCOMPARE(last.descriptors, settled.descriptors);
    QVERIFY2(peak.threads == settled.threads,
             qPrintable(QStringLiteral("%1 threads after a run: %2").arg(peak.threads).arg(peak.threadNames.join(QLatin1String(", ")))));
    QCOMPARE(peak.descriptors, settled.descriptors);
    // Losing the blocks of one update per run would add some 1.6 MB over the second half; the
    // heap itself may still take one more step of a few hundred kB.
    if (kPlainBuild)
        QVERIFY2(last.residentKb - settled.residentKb < 1024,
                 qPrintable(QStringLiteral("%1 kB after the first half, %2 kB at the end").arg(settled.residentKb).arg(last.residentKb)));
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"
