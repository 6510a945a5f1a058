#include "preload.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

void appendTo(const char *variable, const char *separator, const std::string &item, bool front)
{
    const char *value = getenv(variable);
    std::string text = value ? value : "";
    if (text.empty())
        text = item;
    else
        text = front ? item + separator + text : text + separator + item;
    setenv(variable, text.c_str(), 1);
}

} // namespace

bool underPreload()
{
    const char *preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "libumockdev-preload.so");
}

// The commands a testbed runs inherit both variables. AddressSanitizer wants its runtime first
// among the loaded libraries, which the preload is not: any ASan-built process here needs the
// check off.
void restartUnderPreload(char *argv[])
{
    appendTo("LD_PRELOAD", ":", kUmockdevPreload, true);
    appendTo("ASAN_OPTIONS", ":", "verify_asan_link_order=0", false);
    execv("/proc/self/exe", argv);
}
