// A certificate authority of a test's own, made with OpenSSL when the test
// runs, and a server certificate it signs for the host names the test
// serves: what a test needs to serve https under the live host names on
// loopback, with certificate checks as strict as ever.
#pragma once

#include <string>
#include <vector>

namespace tavrin::testing {

struct TestCertificates {
    std::string ca_file;    // PEM: the CA certificate, to trust
    std::string cert_file;  // PEM: the server certificate for the names
    std::string key_file;   // PEM: its private key
};

// Writes the three files into `folder` (which must exist). Raises
// std::runtime_error when OpenSSL cannot make them.
TestCertificates make_test_certificates(const std::string& folder, const std::vector<std::string>& host_names);

}  // namespace tavrin::testing
