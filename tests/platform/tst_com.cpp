/*
 * Exercises a shared reference count and the COM-style object template built on it. The count is
 * driven directly, first on one thread and then on four. The object is driven through ITally
 * pointers, as by a caller that knows only the interface. Object tests hand Tally the address of a
 * local int that its destructor increments, so the destruction can still be read once the object
 * is gone. Each of them also counts its references down to zero, because that is how the object
 * gets deleted.
 */
#include "platform/com.h"

#include <QtTest>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// {3F2A1C55-0B7E-4D21-9C43-7A5E0D6B8E11}
inline constexpr IID IID_ITally = {0x3F2A1C55, 0x0B7E, 0x4D21, {0x9C, 0x43, 0x7A, 0x5E, 0x0D, 0x6B, 0x8E, 0x11}};
// {8D4E2B17-6A3F-4C58-B1E9-25F0C7A3D964}
inline constexpr IID IID_IOther = {0x8D4E2B17, 0x6A3F, 0x4C58, {0xB1, 0xE9, 0x25, 0xF0, 0xC7, 0xA3, 0xD9, 0x64}};

class ITally : public IUnknown
{
public:
    virtual int tally() = 0;

protected:
    // Protected, so a caller cannot delete through the interface pointer and has to go through
    // Release.
    ~ITally() = default;
};

// Counts its destructions, so that a test sees the last Release reach the derived destructor.
template<const IID *OwnId>
class Tally final : public ComObject<ITally, OwnId>
{
public:
    explicit Tally(int *destroyed)
        : m_destroyed(destroyed)
    {
    }
    int tally() override { return 7; }

private:
    // The override compiles only if the base destructor is virtual, which is what lets a deletion
    // through the base arrive here.
    ~Tally() override { ++*m_destroyed; }

    // Points into the running test's stack frame, so the last Release has to come before that test
    // returns.
    int *const m_destroyed;
};

// Lets a GUID travel through a QByteArray column; objectQueryInterface copies the same bytes back
// with memcpy.
QByteArray bytesOf(const GUID &guid)
{
    return QByteArray(reinterpret_cast<const char *>(&guid), sizeof guid);
}

} // namespace

// The reference count every COM-style object of ours shares, and the object built on it.
class TestCom : public QObject
{
    Q_OBJECT

private slots:
    void lastReleaseDestroysOnce();
    void releasesRaceToOneLast();
    void objectQueryInterface_data();
    void objectQueryInterface();
    void objectQueryWithoutOutPointer();
    void objectLastReleaseDestroys();
};

void TestCom::lastReleaseDestroysOnce()
{
    RefCount refs;
    // No release below can yield 99, so a count that was not written would show.
    ULONG left = 99;
    // A new RefCount already holds one reference, hence 2 after the first addRef.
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
    // 1 + 3999 makes 4000 references, while the threads release 4 * 1001 = 4004 times. Four calls
    // therefore find the count at zero and must not report a last release again.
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

void TestCom::objectQueryInterface_data()
{
    QTest::addColumn<bool>("ownId");
    QTest::addColumn<QByteArray>("iid");
    QTest::addColumn<HRESULT>("result");
    QTest::newRow("IUnknown") << true << bytesOf(IID_IUnknown) << S_OK;
    QTest::newRow("own id") << true << bytesOf(IID_ITally) << S_OK;
    QTest::newRow("other id") << true << bytesOf(IID_IOther) << E_NOINTERFACE;
    QTest::newRow("null id") << true << QByteArray(sizeof(GUID), '\0') << E_NOINTERFACE;
    QTest::newRow("IUnknown only: IUnknown") << false << bytesOf(IID_IUnknown) << S_OK;
    QTest::newRow("IUnknown only: interface id") << false << bytesOf(IID_ITally) << E_NOINTERFACE;
    QTest::newRow("IUnknown only: null id") << false << QByteArray(sizeof(GUID), '\0') << E_NOINTERFACE;
}

void TestCom::objectQueryInterface()
{
    QFETCH(bool, ownId);
    QFETCH(QByteArray, iid);
    QFETCH(HRESULT, result);

    GUID id;
    std::memcpy(&id, iid.constData(), sizeof id);
    int destroyed = 0;
    // The two Tally instantiations are unrelated types, so both branches are cast to their common
    // interface.
    ITally *tally = ownId ? static_cast<ITally *>(new Tally<&IID_ITally>(&destroyed))
                          : static_cast<ITally *>(new Tally<nullptr>(&destroyed));
    // Starts out non-null, so a refused query passes only if it writes null itself.
    void *object = reinterpret_cast<void *>(0x1);
    QCOMPARE(tally->QueryInterface(id, &object), result);
    // A query that answers holds a reference of its own; one that does not leaves the count.
    const ULONG held = result == S_OK ? 2 : 1;
    QCOMPARE(object, result == S_OK ? static_cast<void *>(tally) : nullptr);
    // Answered: 2 held, AddRef gives 3, the releases give 2, 1, 0. Refused: 1 held, AddRef gives
    // 2, the releases give 1, 0.
    QCOMPARE(tally->AddRef(), held + 1);
    for (ULONG left = held + 1; left > 0; --left)
        QCOMPARE(tally->Release(), left - 1);
    QCOMPARE(destroyed, 1);
}

void TestCom::objectQueryWithoutOutPointer()
{
    int destroyed = 0;
    ITally *tally = new Tally<&IID_ITally>(&destroyed);
    QCOMPARE(tally->QueryInterface(IID_ITally, nullptr), E_POINTER);
    QCOMPARE(tally->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Reaching zero at once shows that neither refused query kept a reference.
    QCOMPARE(tally->Release(), ULONG(0));
    QCOMPARE(destroyed, 1);
}

void TestCom::objectLastReleaseDestroys()
{
    int destroyed = 0;
    ITally *tally = new Tally<&IID_ITally>(&destroyed);
    QCOMPARE(tally->AddRef(), ULONG(2));
    QCOMPARE(tally->AddRef(), ULONG(3));
    QCOMPARE(tally->Release(), ULONG(2));
    QCOMPARE(tally->Release(), ULONG(1));
    QCOMPARE(destroyed, 0);
    QCOMPARE(tally->tally(), 7);
    QCOMPARE(tally->Release(), ULONG(0));
    QCOMPARE(destroyed, 1);
}

QTEST_GUILESS_MAIN(TestCom)
#include "tst_com.moc"
