/*
 * Makes a libcurl transfer verify the server's certificate and host name, using `ca_file` as the
 * CA bundle when one is named.
 */
#include "chat/web/http/tls_checks.h"

namespace tavrin::web {

void set_tls_checks(CURL* easy, const std::string& ca_file)
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
}

}  // namespace tavrin::web
