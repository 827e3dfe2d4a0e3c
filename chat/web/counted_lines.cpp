/*
 * Writes a line only when its cause differs from the one last written or `every_` has passed since
 * then; otherwise it counts, and pending counts are written first.
 */
#include "chat/web/counted_lines.h"

#include "chat/web/session.h"

namespace tavrin::web {

void CountedLines::tell(const std::string& cause, const std::string& line)
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (cause_ == cause && now - written_ < every_) {
        ++repeats_;
        return;
    }
    tell_repeats();
    cause_ = cause;
    written_ = now;
    diagnostic(line);
}

void CountedLines::flush()
{
    std::lock_guard lock(mutex_);
    tell_repeats();
    cause_.reset();
}

void CountedLines::tell_repeats()
{
    if (repeats_ == 0)
        return;
    diagnostic("... and " + std::to_string(repeats_) + (repeats_ == 1 ? " more time" : " more times")
               + " since it was told: " + *cause_);
    repeats_ = 0;
}

}  // namespace tavrin::web
