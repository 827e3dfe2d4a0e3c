/*
 * Reads, and never changes, the process's ANSI code page. Peak memory is the peak working set
 * converted from bytes to KiB, or 0 when it cannot be read.
 */
#include "tests/support/test_locale.h"

#include <cstdlib>

#include <windows.h>
#include <psapi.h>

namespace tavrin::testing {

bool use_chinese_locale() { return GetACP() == 936; }

void use_locale_named(const char* name) { _putenv_s("LC_ALL", name); }

// There is nothing to undo, since use_chinese_locale changes nothing on this platform.
void use_default_locale() {}

long peak_memory_kib()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace tavrin::testing
