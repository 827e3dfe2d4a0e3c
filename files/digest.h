// The digests the program computes: MD5 of a picture for its upload, SHA-256
// of the broadcast text for the record of an unfinished broadcast. The system
// computes them: OpenSSL on Linux, CNG on Windows (digest_posix.cpp,
// digest_windows.cpp).
#pragma once

#include <string>

namespace tavrin {

enum class DigestKind { Md5, Sha256 };

// The digest of `data`, raw (16 bytes for MD5, 32 for SHA-256). Raises
// std::runtime_error when the system cannot compute it.
std::string digest_of(DigestKind kind, const std::string& data);

// The same in lower-case hexadecimal digits, as the service and the
// broadcast record write it.
std::string digest_hex(DigestKind kind, const std::string& data);

}  // namespace tavrin
