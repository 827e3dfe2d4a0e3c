// Where valid UTF-8 sequences begin and end, for the forms in which the log
// and the trace show a text: neither takes the text's bytes on trust.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// The length of the valid UTF-8 sequence at `i` (1 to 4), or 0 when the byte
// there does not start one: overlong forms, surrogates and code points past
// U+10FFFF are not valid.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i);

}  // namespace tavrin
