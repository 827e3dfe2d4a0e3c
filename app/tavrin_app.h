// Start-up: the assembly of the program around one chat client.
#pragma once

#include "chat/chat_client.h"

namespace tavrin {

// Runs the whole program on `client`: registers the reply handlers, builds
// the window, fills the log with the message file's text and runs the main
// loop until the window goes away. Returns the process's exit status;
// non-zero when start-up failed (the reason is on standard error). The
// program reads no arguments: only `argv0` is passed on to the toolkit.
int run_tavrin(const char* argv0, ChatClient& client);

// Opens the display and starts the toolkit, with standard output and error
// writing their bytes as they are given. False, with one line on standard
// error and nothing else done, when there is no display to show the window
// on. run_tavrin starts the toolkit itself unless this was called first, by
// a program that wants to know before it starts anything else.
bool start_toolkit(const char* argv0);

}  // namespace tavrin
