// The digests through CNG.
#include "files/digest.h"

#include <stdexcept>

#include <windows.h>
#include <bcrypt.h>

namespace tavrin {
namespace {

// The providers live as long as the process: opening one costs more than
// hashing a picture.
BCRYPT_ALG_HANDLE provider(DigestKind kind)
{
    static const BCRYPT_ALG_HANDLE md5 = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        return BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0) >= 0 ? handle : nullptr;
    }();
    static const BCRYPT_ALG_HANDLE sha256 = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        return BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? handle : nullptr;
    }();
    return kind == DigestKind::Md5 ? md5 : sha256;
}

}  // namespace

std::string digest_of(DigestKind kind, const std::string& data)
{
    unsigned char digest[32];
    const ULONG length = kind == DigestKind::Md5 ? 16 : 32;
    BCRYPT_HASH_HANDLE hash = nullptr;
    const BCRYPT_ALG_HANDLE algorithm = provider(kind);
    // BCryptHashData takes no const input, and never writes it.
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    const bool ok = algorithm && BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0
                    && BCryptHashData(hash, input, static_cast<ULONG>(data.size()), 0) >= 0
                    && BCryptFinishHash(hash, digest, length, 0) >= 0;
    if (hash)
        BCryptDestroyHash(hash);
    if (!ok)
        throw std::runtime_error("cannot compute a digest");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace tavrin
