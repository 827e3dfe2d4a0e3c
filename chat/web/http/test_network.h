// How a test reaches a simulated service under the live host names: every
// name the client asks for connects to a loopback port, and the test's own
// CA vouches for the certificates served there. The program never sets it:
// left empty, names resolve and certificates are checked as they always are.
#pragma once

#include <string>

namespace tavrin {

struct TestNetwork {
    // "127.0.0.1:PORT": where every connection goes instead, whatever the host.
    std::string connect_all_to;
    // A PEM file of CA certificates trusted in place of the system's.
    std::string ca_file;

    bool empty() const { return connect_all_to.empty() && ca_file.empty(); }
};

}  // namespace tavrin
