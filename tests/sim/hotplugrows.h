#pragma once

// For the tests that run every case both with and without hotplug: their initTestCase_data()
// adds the two rows, and the simulated devices they make follow the row. The long ones run each
// row as a test of its own, by these names (ROWS in tests/engine/CMakeLists.txt).
#include <QTest>

inline void addHotplugRows()
{
    QTest::addColumn<bool>("hotplug");
    QTest::newRow("hotplug") << true;
    QTest::newRow("no hotplug") << false;
}

// Whether the current row has hotplug; only in a test that added the rows.
inline bool rowHotplug()
{
    QFETCH_GLOBAL(bool, hotplug);
    return hotplug;
}
