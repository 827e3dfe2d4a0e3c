// Lines on standard error for what may repeat for as long as its cause
// lasts (a member look-up that keeps failing, a service out of reach): the
// first line of a cause is written, its repeats are only counted, and the
// count is told ("... and 12 more times since it was told: {cause}") with the next line of another
// cause, with the next repeat once a minute has passed, or by flush.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::web {

class CountedLines {
public:
    using Clock = std::chrono::steady_clock;
    explicit CountedLines(std::chrono::milliseconds every = std::chrono::minutes(1)) : every_(every) {}
    ~CountedLines() { flush(); }
    CountedLines(const CountedLines&) = delete;
    CountedLines& operator=(const CountedLines&) = delete;

    // `cause` tells repeats apart (the failure without what changes from
    // one try to the next); `line` is what standard error gets.
    void tell(const std::string& cause, const std::string& line);
    // The repeats not told yet are told now.
    void flush();

private:
    void tell_repeats();  // mutex_ held

    const std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::optional<std::string> cause_;  // the cause last written
    Clock::time_point written_{};
    long repeats_ = 0;
};

}  // namespace tavrin::web
