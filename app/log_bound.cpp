#include "app/log_bound.h"

#include <algorithm>

#include <wx/textctrl.h>

namespace tavrin {

void keep_log_within_bound(wxTextCtrl& log)
{
    // Both counts are the toolkit's own, kept as the text changes: asking
    // costs nothing, however long the log.
    const long characters = log.GetLastPosition();
    const long lines = log.GetNumberOfLines();
    if (characters <= kLogBoundCharacters && lines <= kLogBoundLines)
        return;
    // The first line to keep: the one after the line where the characters
    // to drop end, or later when more lines must go.
    const long drop_to = std::max(0L, characters - kLogCutCharacters);
    long column = 0;
    long line = 0;
    if (!log.PositionToXY(drop_to, &column, &line))
        return;
    long first = column == 0 ? line : line + 1;
    first = std::max(first, lines - kLogCutLines);
    long cut = first < lines ? log.XYToPosition(0, first) : -1;
    if (cut < drop_to)
        cut = drop_to;  // no line break to cut at
    log.Remove(0, cut);
}

WritesThatShow writes_that_show(const std::deque<LogWrite>& writes)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (writes[i].replace)
            start = i;
    long characters = 0;
    long lines = 0;
    for (std::size_t i = writes.size(); i > start; --i) {
        const LogWrite& write = writes[i - 1];
        for (char c : write.text) {
            characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            lines += c == '\n';
        }
        // This one reaches past the bound: all before it would go at once,
        // and the keeping cuts into it.
        if (characters > kLogBoundCharacters || lines > kLogBoundLines)
            return {i - 1, !write.replace};
    }
    return {start, false};
}

}  // namespace tavrin
