// The https server that the service speaks under the live host names. It
// needs a TLS library inside the HTTP server, which only the Linux build
// has (OpenSSL); the Windows build serves plain http only.
#pragma once

#include <memory>

#include <httplib.h>

#include "sim/simulated_service.h"

namespace tavrin::sim {

// A server that speaks https with the hosts' certificate and key. Raises
// std::runtime_error when they cannot be used, or when this build has no
// TLS server.
std::unique_ptr<httplib::Server> make_tls_server(const LiveHosts& hosts);

}  // namespace tavrin::sim
