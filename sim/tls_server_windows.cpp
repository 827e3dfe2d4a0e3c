// The Windows build's HTTP server has no TLS library: the service under the
// live host names is served by the Linux build, which Windows programs reach
// over loopback like any other server.
#include "sim/tls_server.h"

#include <stdexcept>

namespace tavrin::sim {

std::unique_ptr<httplib::Server> make_tls_server(const LiveHosts&)
{
    throw std::runtime_error("the simulated service serves https only in its Linux build");
}

}  // namespace tavrin::sim
