#pragma once

#include <QtGlobal>

#include <chrono>
#include <thread>

// With KT_DELIBERATE_RACE set, two threads write one variable with nothing ordering them: the
// thread sanitizer must report it. Called at the end of a program whose run also meets the
// reports suppressed for Qt, GLib or umockdev, it shows that the suppressions leave our own code
// checked.
inline void raceOnPurposeIfAsked()
{
    if (!qEnvironmentVariableIsSet("KT_DELIBERATE_RACE"))
        return;
    static volatile int shared = 0;
    std::thread writer([] {
        shared = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared = 2;
    writer.join();
    static_cast<void>(shared);
}
