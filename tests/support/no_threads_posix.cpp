#include "tests/support/no_threads.h"

#include <pthread.h>

namespace tavrin::testing {

// Saves the process-wide default stack size and replaces it with 2^45 bytes. Threads created
// without attributes of their own then cannot get a stack.
NoThreadsToSpare::NoThreadsToSpare()
{
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &before_);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 45);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// Puts the saved default back so that later threads start normally.
NoThreadsToSpare::~NoThreadsToSpare()
{
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, before_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

bool NoThreadsToSpare::holds()
{
    // With the huge default in place, a thread that still starts shows that the condition does not
    // hold here.
    NoThreadsToSpare none;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
        return true;
    pthread_join(thread, nullptr);
    return false;
}

}  // namespace tavrin::testing
