// The platform's part of the message file's tests: the locale whose
// default encoding a test reads in, and how much memory the process has
// used at most (test_locale_posix.cpp, test_locale_windows.cpp).
#pragma once

namespace tavrin::testing {

// Makes the locale's default encoding the Chinese one: on Linux the
// zh_CN.GB18030 locale for this process; on Windows it is the ANSI code
// page the process started with, 936 (under Wine: LANG=zh_CN.UTF-8). False
// when it cannot be had here.
bool use_chinese_locale();

// Names the environment's locale (LC_ALL), for a test that knows it is on
// Linux.
void use_locale_named(const char* name);

// Back to the locale the tests start in (the C locale on Linux).
void use_default_locale();

// The most memory the process has held so far, in KiB.
long peak_memory_kib();

}  // namespace tavrin::testing
