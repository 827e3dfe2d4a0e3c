// A system out of threads, for as long as one of these lives: every thread
// started meanwhile asks for a stack larger than the machine can give, so
// std::thread raises std::system_error as it does when the process has used
// up its threads (no_threads_posix.cpp; on Windows no thread can be made to
// fail so, and holds() says so: no_threads_windows.cpp).
#pragma once

#include <cstddef>

namespace tavrin::testing {

class NoThreadsToSpare {
public:
    NoThreadsToSpare();
    ~NoThreadsToSpare();
    NoThreadsToSpare(const NoThreadsToSpare&) = delete;
    NoThreadsToSpare& operator=(const NoThreadsToSpare&) = delete;

    // Whether threads really cannot start here (a sanitizer may start them
    // its own way).
    static bool holds();

private:
    std::size_t before_ = 0;
};

}  // namespace tavrin::testing
