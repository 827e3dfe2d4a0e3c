// The login QR code as modules, and as text for a terminal.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

// A square matrix of modules, true for dark; [row][column]. No quiet zone:
// whoever draws it leaves the light border around it.
using QrModules = std::vector<std::vector<bool>>;

// Encodes `text` (UTF-8 bytes). Raises std::runtime_error when it cannot
// be encoded (empty or too long).
QrModules qr_modules(const std::string& text);

// Two module rows per text line, with a quiet zone. Light modules are drawn
// as blocks, dark ones as blanks: on the usual light-on-dark terminal the
// code then shows dark on light, as a phone expects to read it.
std::string qr_as_text(const QrModules& modules);

}  // namespace tavrin
