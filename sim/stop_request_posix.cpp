#include "sim/stop_request.h"

#include <csignal>

#include <pthread.h>

namespace tavrin::sim {
namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void hold_stop_requests()
{
    // Blocked before any thread starts, so that only sigwait below sees them.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_request()
{
    const sigset_t set = stop_signals();
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace tavrin::sim
