// The public face of the simulated service: its construction from a scenario,
// start and stop, the transcript, and the calls that tests make instead of the
// control endpoints. The rooms behind it are listed in service_state.h.
#include "sim/simulated_service.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "sim/json_depth.h"
#include "sim/service_state.h"

namespace tavrin::sim {

using namespace std::chrono_literals;

// Builds the simulated service from a scenario, runs it on a loopback port, and passes each test
// call to the shared State while holding its mutex `mu`, so calls from the test thread never run
// alongside the server's handlers. start makes a fresh httplib server each time and keeps
// sessions, tickets and the transcript across a stop and a later start. stop sets `stopping` and
// wakes `cv` before stopping the server, so held requests leave their wait before the listening
// thread is joined. load_scenario reads and checks a scenario file, reporting depth and parse
// errors by line and column.
SimulatedService::SimulatedService(const json& scenario) : st_(std::make_unique<State>(scenario)) {}

SimulatedService::~SimulatedService() { stop(); }

json SimulatedService::load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError("scenario " + path + ": cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto place = [&](size_t at) {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    };
    // The depth is checked on the raw text, before json::parse ever sees it.
    if (auto at = too_deep_at(text))
        throw ScenarioError("scenario " + path + ": nested deeper than " + std::to_string(kMaxJsonDepth) +
                            " levels at " + place(*at));
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte is one past the offending byte, counted from 1.
        size_t at = e.byte == 0 ? 0 : std::min<size_t>(e.byte - 1, text.size());
        std::string why = e.what();
        // Keeps only the parser's reason, the part after the "column …: " of its message; with no
        // such part, no parenthesis is added.
        auto colon = why.find(": ", why.find("column"));
        why = colon == std::string::npos ? "" : " (" + why.substr(colon + 2) + ")";
        throw ScenarioError("scenario " + path + ": malformed JSON at " + place(at) + why);
    }
    try {
        parse_scenario(doc);
    } catch (const ScenarioError& e) {
        std::string what = e.what();
        const std::string prefix = "scenario: ";
        // Drops parse_scenario's own "scenario: " prefix, so the path takes its place instead of
        // the word appearing twice.
        if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
        throw ScenarioError("scenario " + path + ": " + what);
    }
    return doc;
}

void SimulatedService::start(int port) {
    State& s = *st_;
    if (s.thread.joinable()) throw std::logic_error("the simulated service is already running");
    // httplib's server does not listen again once stopped: each start gets a
    // new one, and the state (sessions, tickets, transcript) carries over.
    s.make_server();
    httplib::Server& server = *s.svr;
    // Port 0 lets the system choose and returns the chosen port; a failed fixed bind is mapped to
    // -1, so both failures end in the throw below.
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("the simulated service cannot bind 127.0.0.1:" + std::to_string(port));
    {
        std::lock_guard lk(s.mu);
        s.port = bound;
        s.stopping = false;
        // The epoch is set only on the first start, so times stay counted from that start across
        // restarts.
        if (!s.started_once) s.epoch = Clock::now();
        s.started_once = true;
    }
    // The thread holds a reference to the server owned by `svr`, which is replaced only by the
    // next start's make_server.
    s.thread = std::thread([&server] { server.listen_after_bind(); });
    // Waits up to about five seconds in 1 ms steps; on failure the thread is stopped and joined,
    // so it is not left joinable and a later start does not report the service as already running.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
    if (!server.is_running()) {
        server.stop();
        s.thread.join();
        throw std::runtime_error("the simulated service did not start listening");
    }
}

void SimulatedService::stop() {
    State& s = *st_;
    if (!s.thread.joinable()) return;
    {
        std::lock_guard lk(s.mu);
        // Set under the lock, so any handler waiting in hold sees it at its next wake, which
        // notify_all makes immediate.
        s.stopping = true;
    }
    s.cv.notify_all();
    s.svr->stop();
    s.thread.join();
}

std::string SimulatedService::origin() const {
    std::lock_guard lk(st_->mu);
    return st_->origin();
}

void SimulatedService::set_transcript_file(const std::string& path) {
    std::lock_guard lk(st_->mu);
    st_->transcript_out.close();
    st_->transcript_out.open(path, std::ios::trunc);
    if (!st_->transcript_out) throw std::runtime_error("cannot write the transcript to " + path);
    // A new file first receives every event recorded so far, one JSON document per line.
    for (const auto& ev : st_->events) st_->transcript_out << dump(ev) << '\n';
    st_->transcript_out.flush();
}

std::vector<json> SimulatedService::transcript() const {
    std::lock_guard lk(st_->mu);
    return st_->events;
}

std::vector<json> SimulatedService::transcript_of(const std::string& event) const {
    std::vector<json> out;
    std::lock_guard lk(st_->mu);
    for (const json& e : st_->events)
        if (e.value("event", "") == event) out.push_back(e);
    return out;
}

bool SimulatedService::wait_for_event(const std::function<bool(const json&)>& pred,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lk(st_->mu);
    // The predicate is checked again on each wake of `cv`; false means no event matched before the
    // timeout.
    return st_->cv.wait_for(lk, timeout, [&] {
        return std::any_of(st_->events.begin(), st_->events.end(), pred);
    });
}

void SimulatedService::confirm_scan() {
    std::lock_guard lk(st_->mu);
    st_->confirm_scan_l();
}

void SimulatedService::queue_message(const json& add_msg, int after_ms) {
    std::lock_guard lk(st_->mu);
    st_->queue_l(add_msg, after_ms);
}

void SimulatedService::queue_raw_message(const json& entry, int after_ms) {
    std::lock_guard lk(st_->mu);
    st_->queue_raw_l(entry, false, after_ms);
}

void SimulatedService::queue_raw_contact(const json& entry, int after_ms) {
    std::lock_guard lk(st_->mu);
    st_->queue_raw_l(entry, true, after_ms);
}

void SimulatedService::remove_contact(const std::string& user, int after_ms) {
    std::lock_guard lk(st_->mu);
    st_->queue_removal_l(user, after_ms);
}

void SimulatedService::end_session(int retcode) {
    std::lock_guard lk(st_->mu);
    st_->end_current(retcode);
}

void SimulatedService::inject_fault(const json& fault) {
    std::lock_guard lk(st_->mu);
    st_->inject_l(fault);
}

std::vector<json> SimulatedService::login_requests() const {
    std::lock_guard lk(st_->mu);
    return st_->login_requests;
}

std::vector<std::string> SimulatedService::secrets() const {
    std::lock_guard lk(st_->mu);
    return st_->secrets_l();
}

}  // namespace tavrin::sim
