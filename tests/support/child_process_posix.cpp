/*
 * Keeps each registered role in a map for the whole process. Constructing a ChildProcess forks:
 * the child runs the role with its argument and leaves through _exit(0), so it never returns into
 * the test, while the parent keeps the pid. kill() sends SIGKILL and then reaps the child.
 */
#include "tests/support/child_process.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::testing {
namespace {

std::map<std::string, ChildRole>& roles()
{
    // A function-local static exists by the time child_role first runs, even when the call comes
    // from a namespace-scope constant in another file.
    static std::map<std::string, ChildRole> registered;
    return registered;
}

}  // namespace

bool child_role(const std::string& name, ChildRole role)
{
    roles()[name] = role;
    return true;
}

ChildProcess::ChildProcess(const std::string& name, const std::string& argument)
{
    const auto role = roles().find(name);
    if (role == roles().end())
        return;
    // Whatever waits in the output buffers is the parent's to print.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        role->second(argument);
        ::_exit(0);
    }
    process_ = child;
    started_ = child > 0;
}

void ChildProcess::kill()
{
    if (!started_)
        return;
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
    started_ = false;
}

}  // namespace tavrin::testing
