// How a transfer checks the server it talks to, in the words of the
// platform's TLS: OpenSSL on Linux, Schannel on Windows (tls_checks_posix.cpp,
// tls_checks_windows.cpp).
#pragma once

#include <string>

#include <curl/curl.h>

namespace tavrin::web {

// The certificate chain checked against the system's trusted roots (or
// against `ca_file` alone, a test's own CA, when it is not empty) and the
// host name against the certificate. On Windows the revocation status is
// checked too where it can be had: a certificate whose revocation list
// cannot be reached is still taken, as browsers take it.
void set_tls_checks(CURL* easy, const std::string& ca_file);

}  // namespace tavrin::web
