// https through the HTTP server's OpenSSL support.
#include "sim/tls_server.h"

#include <stdexcept>

namespace tavrin::sim {

std::unique_ptr<httplib::Server> make_tls_server(const LiveHosts& hosts)
{
    auto tls = std::make_unique<httplib::SSLServer>(hosts.cert_file.c_str(), hosts.key_file.c_str());
    if (!tls->is_valid())
        throw std::runtime_error("the simulated service cannot use its certificate or key");
    return tls;
}

}  // namespace tavrin::sim
