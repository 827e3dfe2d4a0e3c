// The locale's codeset and iconv.
#include "broadcast/text_encoding.h"

#include <cerrno>

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace tavrin {

// Reads the environment's LC_CTYPE setting without touching the process's global locale; when the
// locale named there cannot be made, newlocale fails and UTF-8 is used.
std::string environment_encoding()
{
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return "UTF-8";
    // Copied into a std::string before freelocale, since the text nl_langinfo_l returns may belong
    // to loc.
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    // The C locale's codeset is plain ASCII; reading UTF-8 there is what a
    // user of a bare terminal or a service manager expects.
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII")
        return "UTF-8";
    return codeset;
}

bool valid_utf8_comes_first() { return false; }

std::string decode_to_utf8(const std::string& bytes, const std::string& encoding)
{
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw UnknownEncoding(encoding);

    std::string out;
    std::string input = bytes;
    char* in = input.data();
    size_t in_left = input.size();
    char buffer[4096];
    while (true) {
        char* outp = buffer;
        size_t out_left = sizeof buffer;
        // With the input used up, a call with null input lets a stateful encoding write its
        // closing shift sequence; the loop ends only when such a call writes nothing.
        size_t rc = in_left ? iconv(cd, &in, &in_left, &outp, &out_left)
                            : iconv(cd, nullptr, nullptr, &outp, &out_left);
        // Saved at once, before anything else can change errno.
        int err = errno;
        out.append(buffer, static_cast<size_t>(outp - buffer));
        if (rc != static_cast<size_t>(-1)) {
            if (in_left == 0 && outp == buffer)
                break;
            continue;
        }
        // The buffer filled up and its bytes are already appended, so go round again with an empty
        // one.
        if (err == E2BIG)
            continue;
        iconv_close(cd);
        // EINVAL means the bytes end inside a character; otherwise the bytes at `in` are invalid.
        // The offset counts the bytes consumed so far.
        throw UndecodableBytes(static_cast<size_t>(in - input.data()), err == EINVAL);
    }
    iconv_close(cd);
    return out;
}

}  // namespace tavrin
