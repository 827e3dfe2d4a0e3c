// The text inside the service's answers: a message's escaped Content, a
// group message's member prefix, the emoji markup in names. Pure functions,
// each fuzzed alone.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::web {

// Decodes the HTML entities of Content and turns <br/> into line feeds.
std::string unescape_content(std::string_view content);

// A group message's Content: "@member:<br/>text". Returns false when there
// is no member prefix; otherwise member and the (still escaped) text.
bool split_group_content(std::string_view content, std::string& member, std::string& text);

// <span class="emoji emoji1f525"></span> becomes U+1F525; markup that does
// not name valid code points is left as it stands.
std::string emoji_markup_to_text(std::string_view name);

}  // namespace tavrin::web
