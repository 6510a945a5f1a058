#pragma once

// libusb reaches the testbed's devices only through umockdev's preload, and hotplug uevents only
// when the process that holds the testbed is preloaded too.
constexpr char kUmockdevPreload[] = "libumockdev-preload.so.0";

bool underPreload();
// Runs this program again with argv under the preload; returns only when that failed (errno says why).
void restartUnderPreload(char *argv[]);
