// The threads of std::thread here take the stack size of each call, with no
// default for a test to make too large: the system cannot be made to run out.
#include "tests/support/no_threads.h"

namespace tavrin::testing {

NoThreadsToSpare::NoThreadsToSpare() = default;
NoThreadsToSpare::~NoThreadsToSpare() = default;

bool NoThreadsToSpare::holds()
{
    return false;
}

}  // namespace tavrin::testing
