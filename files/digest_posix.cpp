// The digests through OpenSSL's EVP.
#include "files/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace tavrin {

std::string digest_of(DigestKind kind, const std::string& data)
{
    // EVP_MAX_MD_SIZE fits any digest EVP gives; length then holds the real size, 16 for MD5 or 32
    // for SHA-256, and the string is cut to it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* algorithm = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
    if (EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr) != 1)
        throw std::runtime_error("cannot compute a digest");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace tavrin
