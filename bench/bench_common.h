// What the in-process benchmarks share: the account they log in as, a tap on
// the service's transcript that stamps each event the moment it is written,
// and a logged-in client with the real reply handlers dispatching.
#pragma once

#include <cstdlib>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "autoreply/auto_reply.h"
#include "chat/chat_client.h"
#include "chat/login_prompt.h"
#include "chat/web/web_chat_client.h"
#include "sim/simulated_service.h"

namespace bench {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Nearest-rank percentile of samples already sorted ascending.
inline double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return NAN;
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

inline const std::string kOwn = "@b0000000000000000000000000000001";

inline std::string friend_name(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "@f%031x", i);
    return buf;
}

// An account with `friends` friends, logged in by the first poll of its code.
inline json scenario_with_friends(int friends)
{
    json contacts = json::array();
    for (int i = 0; i < friends; ++i)
        contacts.push_back({{"UserName", friend_name(i)},
                            {"NickName", "好友" + std::to_string(i)},
                            {"RemarkName", "备注" + std::to_string(i)}});
    return {
        {"account", {{"UserName", kOwn}, {"NickName", "本人"}}},
        {"contacts", contacts},
        {"login", {{"scan_after_ms", 0}, {"confirm_after_ms", 0}}},
    };
}

// The one option a benchmark takes, `name N` (at least 1), or `fallback`
// when absent; anything else ends the program with its usage line.
inline double number_option(int argc, char** argv, const char* name, double fallback)
{
    double value = fallback;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], name) && i + 1 < argc) {
            value = std::max(1.0, std::atof(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [%s N]\n", argv[0], name);
            std::exit(2);
        }
    }
    return value;
}

// The figures go to the terminal's stdout; the program's own trace (one JSON
// line per answered message) goes to /dev/null, so that a slow terminal
// doesn't become the thing measured.
inline FILE* take_report_stream()
{
    std::fflush(stdout);
    int keep = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    FILE* report = fdopen(keep, "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    return report;
}

inline std::string machine_note()
{
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = 0;
        std::fclose(f);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%u cores, load average %.2f %.2f %.2f (shared machine)",
                  std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    return buf;
}

// Reads the service's transcript through a pipe, so each event is stamped
// on the steady clock as soon as the service writes it (it flushes each line
// while handling the request that caused it).
class TranscriptTap {
public:
    struct Event {
        Clock::time_point at;
        json ev;
    };

    explicit TranscriptTap(tavrin::sim::SimulatedService& svc) : svc_(svc)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        read_fd_ = fds[0];
        reader_ = std::thread([this] { run(); });
        svc.set_transcript_file("/proc/self/fd/" + std::to_string(fds[1]));
        close(fds[1]);  // the service holds its own handle on the pipe now
    }
    ~TranscriptTap()
    {
        finish();
        close(read_fd_);
    }

    // Waits until pred(all events so far) holds; false on timeout.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
    }
    // How many events so far, without copying them (a copy of thousands
    // would cost the run between its measurements).
    size_t size()
    {
        std::lock_guard lk(mu_);
        return events_.size();
    }
    std::vector<Event> events()
    {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Points the service's transcript elsewhere, which closes the pipe and
    // lets the reader end.
    void finish()
    {
        if (reader_.joinable()) {
            svc_.set_transcript_file("/dev/null");
            reader_.join();
        }
    }

private:
    void run()
    {
        std::string pending;
        char buf[1 << 16];
        for (;;) {
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            auto at = Clock::now();
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0, nl;
            std::vector<Event> got;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                got.push_back({at, json::parse(pending.substr(start, nl - start), nullptr, false)});
                start = nl + 1;
            }
            pending.erase(0, start);
            if (!got.empty()) {
                std::lock_guard lk(mu_);
                for (auto& e : got)
                    events_.push_back(std::move(e));
                cv_.notify_all();
            }
        }
    }

    tavrin::sim::SimulatedService& svc_;
    int read_fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The real client, logged in against the service, with the real reply
// handlers registered and the dispatch loop running on its own thread.
class Dispatching {
public:
    // The service must confirm the code by itself (confirm_after_ms) or have
    // had confirm_scan() called.
    Dispatching(const std::string& origin, const std::string& state_dir)
        : client_(origin, prompt_, state_dir + "/.tavrin-login")
    {
        tavrin::install_chat_client(client_);
        tavrin::register_auto_reply();
        client_.login(true);
        loop_ = std::thread([this] { client_.dispatch_loop(); });
    }
    ~Dispatching() { stop(); }
    void stop()
    {
        if (loop_.joinable()) {
            client_.stop();
            loop_.join();
        }
    }
    tavrin::WebChatClient& client() { return client_; }
    std::thread& loop_thread() { return loop_; }

private:
    tavrin::InlineLoginPrompt prompt_;
    tavrin::WebChatClient client_;
    std::thread loop_;
};

// A fresh working folder under the system's temporary one.
inline std::string scratch_dir(const std::string& tag)
{
    std::string templ = (std::filesystem::temp_directory_path() / ("tavrin-bench-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace bench
