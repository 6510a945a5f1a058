#include "platform/com.h"

#include <QtTest>

#include <thread>
#include <vector>

// The reference count every COM-style object of ours shares.
class TestCom : public QObject
{
    Q_OBJECT

private slots:
    void lastReleaseDestroysOnce();
    void releasesRaceToOneLast();
};

void TestCom::lastReleaseDestroysOnce()
{
    RefCount refs;
    ULONG left = 99;
    QCOMPARE(refs.addRef(), ULONG(2));
    QVERIFY(!refs.release(&left));
    QCOMPARE(left, ULONG(1));
    QVERIFY(refs.release(&left));
    QCOMPARE(left, ULONG(0));
    // A Release too many: nothing is destroyed twice and the count does not go below zero.
    QVERIFY(!refs.release(&left));
    QCOMPARE(left, ULONG(0));
    QCOMPARE(refs.addRef(), ULONG(1));
}

void TestCom::releasesRaceToOneLast()
{
    RefCount refs;
    for (int i = 0; i < 3999; ++i)
        refs.addRef();
    std::atomic<int> lasts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1001; ++i) {
                ULONG left = 0;
                if (refs.release(&left))
                    ++lasts;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(lasts.load(), 1);
}

QTEST_GUILESS_MAIN(TestCom)
#include "tst_com.moc"
