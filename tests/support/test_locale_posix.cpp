/*
 * Switches locales by setting or clearing LC_ALL in the environment, and reads peak memory as
 * getrusage's ru_maxrss, which Linux reports in KiB.
 */
#include "tests/support/test_locale.h"

#include <cstdlib>

#include <sys/resource.h>

namespace tavrin::testing {

bool use_chinese_locale()
{
    ::setenv("LC_ALL", "zh_CN.GB18030", 1);
    return true;
}

void use_locale_named(const char* name) { ::setenv("LC_ALL", name, 1); }

void use_default_locale() { ::unsetenv("LC_ALL"); }

long peak_memory_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace tavrin::testing
