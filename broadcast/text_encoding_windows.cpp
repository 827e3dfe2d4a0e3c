// The ANSI code page and MultiByteToWideChar.
#include "broadcast/text_encoding.h"

#include <cctype>
#include <cstdlib>

#include <windows.h>

namespace tavrin {
namespace {

// The code page an encoding's name stands for ("CP936", "GB18030" ...);
// nothing (0) for one that the system cannot decode.
UINT code_page_of(const std::string& encoding)
{
    std::string name;
    for (char c : encoding)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    UINT page = 0;
    if (name.rfind("CP", 0) == 0 && name.size() > 2 && name.find_first_not_of("0123456789", 2) == std::string::npos)
        page = static_cast<UINT>(std::strtoul(name.c_str() + 2, nullptr, 10));
    else if (name == "UTF-8" || name == "UTF8")
        page = CP_UTF8;
    else if (name == "GB18030")
        page = 54936;
    else if (name == "GBK" || name == "GB2312")
        page = 936;
    else if (name == "BIG5")
        page = 950;
    return page && IsValidCodePage(page) ? page : 0;
}

bool decodes(UINT page, const char* bytes, int size)
{
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, size, nullptr, 0) > 0;
}

// How many bytes the character at `i` takes in `page`.
size_t character_length(UINT page, const std::string& bytes, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (at(i) < 0x80)
        return 1;
    if (page == 54936) {
        // GB18030: two bytes, or four where the second is a digit.
        return i + 1 < bytes.size() && at(i + 1) >= 0x30 && at(i + 1) <= 0x39 ? 4 : 2;
    }
    return IsDBCSLeadByteEx(page, at(i)) ? 2 : 1;
}

// The first character the code page refuses, since the system says only
// that there is one.
UndecodableBytes first_bad(UINT page, const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = character_length(page, bytes, i);
        if (i + length > bytes.size())
            return UndecodableBytes(i, true);
        if (!decodes(page, bytes.data() + i, static_cast<int>(length)))
            return UndecodableBytes(i, false);
        i += length;
    }
    return UndecodableBytes(0, false);
}

}  // namespace

std::string environment_encoding() { return "CP" + std::to_string(GetACP()); }

bool valid_utf8_comes_first() { return true; }

std::string decode_to_utf8(const std::string& bytes, const std::string& encoding)
{
    const UINT page = code_page_of(encoding);
    if (!page)
        throw UnknownEncoding(encoding);
    if (bytes.empty())
        return "";
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0)
        throw first_bad(page, bytes);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), length);
    const int out_length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(out_length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), out_length, nullptr, nullptr);
    return out;
}

}  // namespace tavrin
