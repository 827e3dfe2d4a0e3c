/*
 * Exchanges raw TCP on 127.0.0.1. One function asks the kernel for a free port. The other
 * connects, sends a request, and collects the reply until the peer closes or a read times out.
 */
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin::testing {
namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int unused_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 makes bind choose a free ephemeral port, and getsockname then reads back which one it
    // chose.
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    // The socket is closed before returning, so the port is free again when the caller uses it.
    return ntohs(a.sin_port);
}

std::string exchange_on_loopback(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    // After five seconds with no data, read fails and the loop ends with whatever has arrived.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(fd, request.data(), request.size());
    std::string got;
    char buf[4096];
    // A return of 0 (the peer closed) or -1 (timeout or error) ends the loop.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
}

}  // namespace tavrin::testing
