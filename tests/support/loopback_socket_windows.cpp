/*
 * Provides the same loopback helpers on Winsock. Each entry point first makes sure the socket
 * library has been started. It then either finds a free port or performs one exchange of sending a
 * request and reading the reply, with a five-second receive timeout.
 */
#include "tests/support/loopback_socket.h"

#include <winsock2.h>

namespace tavrin::testing {
namespace {

// The socket library, started once for the process (and never stopped:
// the HTTP library of the same test may still use it).
void start_sockets()
{
    // A function-local static runs WSAStartup once, even when several threads call at the same
    // time. A failed start is not reported to the callers.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int unused_loopback_port()
{
    start_sockets();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Winsock's getsockname takes the address length as an int rather than a socklen_t.
    int n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::closesocket(s);
    return ntohs(a.sin_port);
}

std::string exchange_on_loopback(int port, const std::string& request)
{
    start_sockets();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return "";
    }
    // On Winsock, SO_RCVTIMEO takes a DWORD of milliseconds rather than a timeval.
    const DWORD wait_ms = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string got;
    char buf[4096];
    // recv returns 0 when the peer closes and SOCKET_ERROR on a timeout or error. Both end the
    // loop.
    for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::closesocket(s);
    return got;
}

}  // namespace tavrin::testing
