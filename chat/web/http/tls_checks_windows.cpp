// Schannel takes the system's certificate store unless a CA file is named.
#include "chat/web/http/tls_checks.h"

namespace tavrin::web {

void set_tls_checks(CURL* easy, const std::string& ca_file)
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without it a revocation list out of reach (a firewall, a CA that
    // publishes none) would fail the login; a certificate listed as revoked
    // still fails it.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
}

}  // namespace tavrin::web
