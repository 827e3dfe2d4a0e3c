// What a line on a terminal shows of a name or a text: the plain trace on
// standard output, and the lines on standard error that carry the service's
// words.
#pragma once

#include <string>

namespace tavrin {

// `text` with every control character escaped, so that a name cannot move
// the terminal's cursor, change its colours or its title: C0 controls (line
// breaks and tabs among them), DEL and the C1 range U+0080 to U+009F as
// \u00XX (lower-case hex, as a JSON text writes them), and each byte that is
// not part of valid UTF-8 as \xNN, since a terminal may take a lone byte of
// that range as a control. Everything else stays as it is.
std::string trace_form(const std::string& text);

}  // namespace tavrin
