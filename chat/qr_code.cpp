/*
 * Encodes a text as a QR code through libqrencode and draws the resulting module matrix as
 * terminal text. qr_modules asks the library for error-correction level M and copies each module's
 * dark bit into a row-major grid of bools. qr_as_text surrounds that grid with a two-module light
 * border and packs two module rows into each output line using half-block characters.
 */
#include "chat/qr_code.h"

#include <memory>
#include <stdexcept>

#include <qrencode.h>

namespace tavrin {

QrModules qr_modules(const std::string& text)
{
    // Empty text is refused here, so it gets its own message rather than the one for text that
    // does not fit.
    if (text.empty())
        throw std::runtime_error("nothing to put in a QR code");
    // Version 0 lets libqrencode pick the smallest version that holds the text. The QRcode_free
    // deleter releases the result on every path, including the throw below.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        throw std::runtime_error("the text does not fit in a QR code");
    int n = code->width;
    QrModules modules(static_cast<size_t>(n), std::vector<bool>(static_cast<size_t>(n)));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            modules[static_cast<size_t>(y)][static_cast<size_t>(x)] = (code->data[y * n + x] & 1) != 0;
    return modules;
}

std::string qr_as_text(const QrModules& modules)
{
    constexpr int quiet = 2;
    const int n = static_cast<int>(modules.size());
    // Maps a padded coordinate back into the matrix. Anything in the border, or past the end of a
    // short row, counts as light.
    auto dark = [&](int y, int x) {
        y -= quiet;
        x -= quiet;
        if (y < 0 || x < 0 || y >= n || x >= n)
            return false;
        const auto& row = modules[static_cast<size_t>(y)];
        return x < static_cast<int>(row.size()) && row[static_cast<size_t>(x)];
    };
    const int size = n + 2 * quiet;
    std::string out;
    // Each output line covers padded rows y and y+1. For example, a 21-module code gives size 25,
    // so 13 lines are written, and the last one holds only row 24.
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; ++x) {
            bool top_light = !dark(y, x);
            // When size is odd the last line has no bottom row. Counting that row as dark leaves
            // the lower half blank.
            bool bottom_light = y + 1 < size ? !dark(y + 1, x) : false;
            if (top_light && bottom_light)
                out += "\u2588";  // full block
            else if (top_light)
                out += "\u2580";  // upper half
            else if (bottom_light)
                out += "\u2584";  // lower half
            else
                out += ' ';
        }
        out += '\n';
    }
    return out;
}

}  // namespace tavrin
