// Another process of the test program, for what only a second process
// shows (a lock held elsewhere, a copy killed as a crash would kill it):
// forked on Linux, the same test program started again on Windows
// (child_process_posix.cpp, child_process_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::testing {

using ChildRole = void (*)(const std::string& argument);

// Makes `role` a part that a child may play. Call it while the test
// program starts (a namespace-scope constant): where the program was
// started again to play it, it plays it there and never returns.
bool child_role(const std::string& name, ChildRole role);

// A child playing the role registered as `name` with `argument`, killed when
// it goes.
class ChildProcess {
public:
    ChildProcess(const std::string& name, const std::string& argument);
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return started_; }
    // Ends it at once, as a crash would, and waits until it has ended.
    void kill();

private:
    std::intptr_t process_ = -1;
    bool started_ = false;
};

}  // namespace tavrin::testing
