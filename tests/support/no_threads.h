// A system out of threads, for as long as one of these lives: every thread
// started meanwhile asks for a stack larger than the machine can give, so
// std::thread raises std::system_error as it does when the process has used
// up its threads.
#pragma once

#include <cstddef>

#include <pthread.h>

namespace tavrin::testing {

class NoThreadsToSpare {
public:
    NoThreadsToSpare()
    {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_getstacksize(&attr, &before_);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 45);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~NoThreadsToSpare()
    {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_setstacksize(&attr, before_);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    NoThreadsToSpare(const NoThreadsToSpare&) = delete;
    NoThreadsToSpare& operator=(const NoThreadsToSpare&) = delete;

    // Whether threads really cannot start here (a sanitizer may start them
    // its own way).
    static bool holds();

private:
    std::size_t before_ = 0;
};

inline bool NoThreadsToSpare::holds()
{
    NoThreadsToSpare none;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
        return true;
    pthread_join(thread, nullptr);
    return false;
}

}  // namespace tavrin::testing
