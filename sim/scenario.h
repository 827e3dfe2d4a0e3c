// The scenario of the simulated service, checked once at start so that a typo
// fails loudly instead of quietly changing what a test exercises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::sim {

struct LoginScript {
    std::optional<int64_t> scan_after_ms;
    std::optional<int64_t> confirm_after_ms;
    std::optional<int64_t> qr_expire_ms;
    std::optional<int> refuse_ret;
    std::string refuse_message;
    // The login modes ("desktop", "web") the account may use; unset: both.
    std::optional<std::vector<std::string>> modes;
    bool honour_kept_state = false;
    int64_t hold_ms = 25000;
    // Every QR login after the first gives every user a new UserName.
    bool rename_each_login = false;
    // What the phone does with a push login: "confirm" (as a scanned code is
    // confirmed: after confirm_after_ms, or by the control endpoint) or
    // "refuse"; unset: the service offers no push login.
    std::optional<std::string> push;
};

// How fast the account may send, shared by texts, pictures and friend
// operations: a bucket of `burst` sends that gains one every `refill_ms`; or,
// with `block_ms`, a budget of `burst` sends after which the first send over
// it is refused and the account may send nothing for `block_ms`, then has a
// new budget.
struct SendLimits {
    int64_t burst = 0;
    int64_t refill_ms = 0;
    int64_t block_ms = 0;
};

// One scripted misbehaviour: the next `count` requests of an endpoint.
struct FaultSpec {
    std::string endpoint;  // last path segment, e.g. "webwxsync"
    int count = 1;
    std::string answer;    // http_500 | truncated | malformed | delay | drop | ret | selector (synccheck only)
    int64_t delay_ms = 0;
    int ret = 0;                    // the answer "ret": the Ret of the 200 answered
    std::optional<std::string> to;  // sends only: only those to this user (the scenario's name) count
};

struct IncomingItem {
    int64_t after_ms = 0;
    bool is_contact = false;  // a ModContactList entry rather than a message
    bool raw = false;         // delivered as given: unchecked, no defaults
    nlohmann::json body;      // with the service's defaults filled in, unless raw
};

// Another automatic answerer: a friend (one to one) or a member of `group`
// that answers each message the account sends into that chat after
// `delay_ms`, with `text` and, quoting, the account's text after it.
struct AnswererSpec {
    std::string user;   // the scenario's name
    std::string group;  // empty: one to one
    int64_t delay_ms = 1000;
    bool quote = false;
    std::string text;
};

struct Scenario {
    nlohmann::json account;               // with defaults
    std::vector<nlohmann::json> contacts; // with defaults, in the listed order
    LoginScript login;
    std::vector<IncomingItem> incoming;   // sorted by after_ms, stable
    std::optional<int64_t> end_session_after_ms;
    int end_session_retcode = 1101;
    std::vector<FaultSpec> faults;
    std::optional<SendLimits> limits;
    std::vector<AnswererSpec> answerers;
};

// Throws ScenarioError naming the key or the place.
Scenario parse_scenario(const nlohmann::json& doc);
// The account's own record: checked as a contact's, ContactFlag 0 unless given.
nlohmann::json parse_account(const nlohmann::json& acc);
nlohmann::json parse_message(const nlohmann::json& msg, const std::string& where);
nlohmann::json parse_contact(const nlohmann::json& rec, const std::string& where);
FaultSpec parse_fault(const nlohmann::json& f, const std::string& where);
// Checked against the account's contacts: the friend, or the group and its member.
AnswererSpec parse_answerer(const nlohmann::json& a, const std::string& where, const std::vector<nlohmann::json>& contacts);

// The endpoints a fault may name.
const std::vector<std::string>& endpoint_names();
// The endpoints that send to a user: a fault of theirs may name the user.
bool is_send_endpoint(const std::string& endpoint);

}  // namespace tavrin::sim
