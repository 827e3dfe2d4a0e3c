// Shared by the fuzz targets: every reader must either return or raise
// MalformedAnswer; anything else (a crash, another exception, a sanitizer
// report) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/web/answers/answer_readers.h"

namespace tavrin::fuzz {

template <typename Reader>
int feed(const uint8_t* data, size_t size, Reader reader)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        reader(input);
    } catch (const web::MalformedAnswer&) {
    }
    return 0;
}

}  // namespace tavrin::fuzz
