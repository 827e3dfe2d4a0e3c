/*
 * Turns the raw bytes from digest_of into lower-case hexadecimal, two digits per byte, high half
 * first.
 */
#include "files/digest.h"

namespace tavrin {

std::string digest_hex(DigestKind kind, const std::string& data)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest_of(kind, data)) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace tavrin
