// The control endpoints (/sim/...) that the tests, the end-to-end tests and
// the benchmarks drive the service with, and what they share with the public
// face: confirming a scan, queueing a message, ending the session, adding a
// fault, and the transcript and the secrets handed out.
#include "sim/service_state.h"

#include <algorithm>

#include "sim/json_depth.h"

namespace tavrin::sim {

// Runs with mu held, as every control handler does. tick sees the current time before waiters
// wake, so an entry with after_ms 0 is there for them.
void State::queue_l(const json& msg, int after_ms) {
    if (after_ms < 0) throw ScenarioError("queued message: after_ms must not be negative");
    Pending p;
    p.body = parse_message(msg, "queued message");
    p.due = Clock::now() + std::chrono::milliseconds(after_ms);
    p.order = pending_order++;
    // Only parsed messages go through note_ticket; raw entries and removals do not.
    note_ticket(p.body);
    pending.push_back(std::move(p));
    tick(Clock::now());
    cv.notify_all();
}

// The entry is kept as given, never put through parse_message; is_contact marks it as a contact
// entry rather than a message.
void State::queue_raw_l(const json& entry, bool is_contact, int after_ms) {
    if (after_ms < 0) throw ScenarioError("queued entry: after_ms must not be negative");
    Pending p;
    p.body = entry;
    p.raw = true;
    p.is_contact = is_contact;
    p.due = Clock::now() + std::chrono::milliseconds(after_ms);
    p.order = pending_order++;
    pending.push_back(std::move(p));
    tick(Clock::now());
    cv.notify_all();
}

void State::queue_removal_l(const std::string& user, int after_ms) {
    if (after_ms < 0) throw ScenarioError("queued removal: after_ms must not be negative");
    if (user.empty()) throw ScenarioError("queued removal: removed_contact is empty");
    Pending p;
    p.body = {{"UserName", user}};
    p.removal = true;
    p.due = Clock::now() + std::chrono::milliseconds(after_ms);
    p.order = pending_order++;
    pending.push_back(std::move(p));
    tick(Clock::now());
    cv.notify_all();
}

// Confirms each code that qr_code reports as not expired and not yet confirmed; asking qr_code can
// itself expire a code whose time has run out.
void State::confirm_scan_l() {
    auto now = Clock::now();
    bool any = false;
    for (auto& qr : qrs)
        if (qr_code(qr, now) != 400 && !qr.confirmed) {
            confirm(qr);
            any = true;
        }
    // With no code to confirm, the next code to be polled for the first time is confirmed then.
    if (!any) confirm_next = true;
    cv.notify_all();
}

void State::inject_l(const json& f) {
    // parse_fault throws on a bad spec, and the control wrapper turns that into a 400.
    FaultSpec fault = parse_fault(f, "fault");
    // Faults are kept per endpoint in the order they were added.
    faults[fault.endpoint].push_back(fault);
}

void State::install_controls() {
    auto control = [this](const char* path, auto fn) {
        svr->Post(path, [this, fn](const httplib::Request& q, httplib::Response& r) {
            // Depth is checked on the raw text first, so a deeply nested body never reaches the
            // recursive parser.
            if (too_deep_at(q.body)) {
                r.status = 400;
                r.set_content(dump({{"error", "the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"}}),
                              kJson);
                return;
            }
            // An empty body counts as an empty object, so /sim/confirm needs no body; parsing
            // without exceptions marks bad JSON as discarded.
            json body = q.body.empty() ? json::object() : json::parse(q.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
                r.status = 400;
                r.set_content("{\"error\":\"the body is not a JSON object\"}", kJson);
                return;
            }
            // Any exception from the handler, a ScenarioError or a JSON type error from reading a
            // field, becomes a 400 carrying its text; the lock is held for the whole handler.
            try {
                std::lock_guard lk(mu);
                fn(body);
                r.set_content("{\"ok\":true}", kJson);
            } catch (const std::exception& e) {
                r.status = 400;
                r.set_content(dump({{"error", e.what()}}), kJson);
            }
        });
    };
    control("/sim/confirm", [this](const json&) { confirm_scan_l(); });
    control("/sim/queue", [this](const json& b) {
        int kinds = 0;
        for (const char* k : {"message", "raw", "raw_contact", "removed_contact", "answerer"})
            kinds += b.contains(k) ? 1 : 0;
        // Exactly one kind per request: a body holding both message and raw is refused.
        if (kinds != 1)
            throw ScenarioError("queued entry: needs exactly one of \"message\", \"raw\", \"raw_contact\", "
                                "\"removed_contact\" and \"answerer\"");
        // A non-integer after_ms throws here and is answered 400; an answerer takes effect at once
        // and ignores it.
        int after_ms = b.value("after_ms", 0);
        if (b.contains("answerer")) answerers.push_back(parse_answerer(b["answerer"], "queued answerer", contacts));
        else if (b.contains("message")) queue_l(b["message"], after_ms);
        else if (b.contains("raw")) queue_raw_l(b["raw"], false, after_ms);
        else if (b.contains("raw_contact")) queue_raw_l(b["raw_contact"], true, after_ms);
        else if (!b["removed_contact"].is_string()) throw ScenarioError("queued removal: removed_contact is no text");
        else queue_removal_l(b["removed_contact"], after_ms);
    });
    control("/sim/end", [this](const json& b) { end_current(b.value("retcode", 1101)); });
    control("/sim/fault", [this](const json& b) { inject_l(b); });
    control("/sim/renew", [this](const json& b) {
        const std::string path = b.value("path", "");
        const auto& names = endpoint_names();
        // Only names that endpoint_names lists are counted, so a misspelt path is refused rather
        // than counted.
        if (std::find(names.begin(), names.end(), path) == names.end())
            throw ScenarioError("renew: \"path\" names no endpoint of the service");
        ++renewals[path];
    });
    svr->Get("/sim/transcript", [this](const httplib::Request&, httplib::Response& r) {
        std::lock_guard lk(mu);
        r.set_content(dump(json(events)), kJson);
    });
    svr->Get("/sim/secrets", [this](const httplib::Request&, httplib::Response& r) {
        std::lock_guard lk(mu);
        r.set_content(dump(json(secrets_l())), kJson);
    });
}

// Each secret value the service has handed out, so a transcript or log can be checked for leaks.
std::vector<std::string> State::secrets_l() const {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
        for (const auto* v : {&s->sid, &s->skey, &s->pass_ticket, &s->data_ticket, &s->auth_ticket, &s->uvid})
            out.push_back(*v);
        // The URL-encoded forms are listed too, since they travel in that form.
        out.push_back(url_encode(s->pass_ticket));
        out.push_back(url_encode(s->sid));
    }
    // The uin is listed only once some session exists.
    if (!sessions.empty()) out.push_back(std::to_string(uin));
    out.insert(out.end(), handed_tickets.begin(), handed_tickets.end());
    out.insert(out.end(), retired.begin(), retired.end());
    out.insert(out.end(), request_tickets.begin(), request_tickets.end());
    // Sorting and then erasing adjacent repeats leaves each value once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tavrin::sim
