// How deep a JSON text nests, found before it is parsed: building a value
// nested a million deep, and copying or comparing it later, recurses once a
// level and runs the stack out. Nothing the service or a scenario needs comes
// near the bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrin::sim {

inline constexpr size_t kMaxJsonDepth = 64;

// Where the first '[' or '{' that opens a level past kMaxJsonDepth stands (a
// byte offset), or none. Brackets inside strings do not count; a text that is
// no JSON at all is left for the parser to refuse.
std::optional<size_t> too_deep_at(std::string_view text);

}  // namespace tavrin::sim
