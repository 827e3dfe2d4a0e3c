// Plain TCP on 127.0.0.1 for the tests that need less than an HTTP client:
// a port where nothing listens, and bytes exchanged as they stand
// (loopback_socket_posix.cpp, loopback_socket_windows.cpp).
#pragma once

#include <string>

namespace tavrin::testing {

// A loopback port that was free a moment ago and that nothing listens on.
int unused_loopback_port();

// Connects to 127.0.0.1:`port`, sends `request` and returns every byte that
// arrives until the peer closes the connection, or until nothing has come
// for five seconds; "" when the connection cannot be made.
std::string exchange_on_loopback(int port, const std::string& request);

}  // namespace tavrin::testing
