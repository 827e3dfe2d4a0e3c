// The simulated service's state and what every room of it shares; private to
// the service's own files.
//
// The rooms, by the protocol's stages: login_routes (the QR code, its long
// poll, the login page, webwxinit and webwxstatusnotify), contact_routes
// (webwxgetcontact, webwxbatchgetcontact), receiving_routes (synccheck,
// webwxsync), sending_routes (webwxsendmsg, webwxuploadmedia, webwxsendmsgimg,
// webwxverifyuser, and the sending limit); routing (the route table, and the
// scripted faults that stand in for answers), renaming (the session's names at
// the edges of a renaming login), control_routes (/sim/..., for tests). Shared by all,
// in service_state.cpp: tokens, the transcript, the stream of messages and
// contact changes, the contacts; in request_checks.cpp: credentials checks and
// the answers' common shapes. The constructor, make_server and install_... run
// before the server starts; the handlers (on_...) and the routing take `mu` themselves;
// every other member runs with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "sim/simulated_service.h"

namespace tavrin::sim {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr int kBadSession = 1102;  // credentials that belong to no live session
inline constexpr int kBadRequest = 1;     // anything else the service refuses
inline constexpr int kTooFast = 1205;     // a send over the account's limit
inline constexpr const char* kJson = "application/json; charset=UTF-8";
inline constexpr const char* kScript = "text/javascript";
inline constexpr const char* kBin = "/cgi-bin/mmwebwx-bin/";

std::string dump(const json& j);
std::string md5_bytes(const std::string& data);
std::string hex(const std::string& bytes);
std::string md5_hex(const std::string& data);
std::string b64chars(const std::string& bytes);
// Letters and digits only, one for each byte: uuids and tickets.
std::string alnum(const std::string& bytes);
std::string url_encode(const std::string& s);
std::string html_escape(const std::string& s, bool line_breaks);
std::optional<int64_t> as_int(const json& obj, const std::string& key);
std::optional<std::string> as_text(const json& obj, const std::string& key);
bool is_group(const std::string& user);
int64_t unix_seconds();
int64_t ms_between(Clock::time_point a, Clock::time_point b);

struct Session {
    int generation = 0;
    std::string sid, skey, pass_ticket, data_ticket, auth_ticket, uvid;
    std::string fresh;  // "qr" or "push": issued by such a login whose webwxinit has not come yet
    std::string mode;   // "desktop" or "web": how that login was made
    bool ended = false;
    int end_code = 1101;
};

struct Qr {
    std::string uuid;
    bool polled = false;
    Clock::time_point first_poll;
    bool scanned = false, confirmed = false, expired = false;
    int last_told = 0;
    std::string ticket;
    bool ticket_used = false;
    bool desktop = false;  // jslogin named the desktop login page
    bool push = false;     // a push login's, waiting for the phone: never scanned
};

struct Pending {
    std::optional<Clock::time_point> due;  // unset until the stream's clock starts
    int64_t after_ms = 0;
    int64_t order = 0;
    bool is_contact = false;
    bool raw = false;  // an odd entry on purpose: published as given
    bool removal = false;  // body is {"UserName": ...}: that contact is removed
    json body;
};

struct StreamItem {
    bool is_contact = false;
    json body;
    bool removal = false;  // a DelContactList entry
};

struct Upload {
    int64_t total = 0;
    std::string md5;
    int64_t chunks = 1;
    int64_t next = 0;
    std::string data;
};

struct Media {
    int64_t bytes = 0;
    std::string md5;
};

// What a request presents as its credentials; absent parts are not checked.
struct Presented {
    std::optional<int64_t> uin;
    std::optional<std::string> sid, skey, device;
    bool check_pass_ticket = true;
    bool pass_ticket_may_be_encoded = false;
    std::optional<std::string> pass_ticket;
};

struct Verdict {
    Session* session = nullptr;
    int ret = 0;
    std::string reason;
};

struct SimulatedService::State {
    Scenario sc;
    std::string seed;  // tokens are derived from it when kept logins are honoured
    int64_t uin = 0;
    std::string own;
    json own_record;
    std::vector<json> contacts;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    Clock::time_point epoch = Clock::now();
    std::mt19937_64 rng{std::random_device{}()};

    std::vector<std::unique_ptr<Session>> sessions;
    Session* current = nullptr;
    int next_generation = 0;

    std::vector<Qr> qrs;
    bool confirm_next = false;
    std::vector<std::string> handed_tickets;

    std::optional<Clock::time_point> stream_start;
    std::vector<Pending> pending;
    int64_t pending_order = 0;
    std::vector<StreamItem> stream;  // the item at index i has sequence number i + 1
    int64_t delivered_upto = 0;
    bool end_fired = false;
    std::map<std::string, json> friend_requests;  // requester -> RecommendInfo
    std::set<std::string> request_tickets;
    int64_t next_msg_id = 0;
    int token_counter = 0;

    std::map<std::string, Upload> uploads;
    std::map<std::string, Media> media;

    std::map<std::string, std::deque<FaultSpec>> faults;

    // Tickets to renew on the next answer of an endpoint, and the values
    // renewed away (still secrets once handed out).
    std::map<std::string, int> renewals;
    std::vector<std::string> retired;

    // Serving under the live host names (serve_live_hosts).
    std::optional<LiveHosts> live;

    // Other automatic answerers, answering the account's sends (answerers.cpp).
    std::vector<AnswererSpec> answerers;

    // The sending limit's bucket, or its budget and block (scenario "limits").
    int64_t send_tokens = 0;
    Clock::time_point send_refilled = Clock::now();
    std::optional<Clock::time_point> blocked_until;

    // Names at the edges (login.rename_each_login): 0 while users go by the
    // scenario's names; each QR login after the first starts a new naming.
    int qr_logins = 0;
    int naming = 0;
    std::map<std::string, std::string> scenario_name_of;  // this naming's names handed out -> the scenario's

    std::vector<json> events;
    std::ofstream transcript_out;
    std::vector<json> login_requests;  // see SimulatedService::login_requests

    // A fresh server for every start(), so that the service can be stopped
    // and started again on the same port with its state kept.
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
    bool started_once = false;
    int port = 0;

    explicit State(const json& doc);

    // ---- tokens (service_state.cpp) ----------------------------------------------

    std::string token_bytes(const std::string& label, size_t n);
    std::string random_bytes(size_t n);
    Session* new_session();
    Session* session_for_qr_login();
    void note_ticket(const json& msg);

    // ---- transcript (service_state.cpp) ------------------------------------------

    void record(json ev);
    void reject(const std::string& path, const std::string& reason);

    // ---- the stream of messages and contact changes (service_state.cpp) ----------

    void tick(Clock::time_point now);
    void publish(bool is_contact, json body);
    // An entry of any shape, for the client's readers: no defaults, and no
    // contact or friend request comes of it.
    void publish_raw(bool is_contact, json body);
    // The contact goes from the account's list, and DelContactList says so.
    void publish_removal(const std::string& user);
    void start_stream(Clock::time_point now);
    void upsert_contact(const json& rec);
    void end_current(int code);
    json sync_key(int64_t seq) const;
    std::optional<int64_t> seq_from_key(int64_t val) const;

    // ---- contacts (service_state.cpp) --------------------------------------------

    const json* find_contact(const std::string& user) const;
    const json* find_member(const std::string& user) const;
    bool known_recipient(const std::string& user) const { return user == own || find_contact(user); }
    bool known_user(const std::string& user) const;
    static json listed(json rec);

    // ---- credentials (request_checks.cpp) ----------------------------------------

    Session* find_session(const std::string& sid);
    Verdict verify(const httplib::Request& q, const Presented& p);
    Verdict verify_post(const httplib::Request& q, const json& body);
    Verdict verify_base(const httplib::Request& q, const json& base, std::optional<std::string> pass_ticket,
                        bool may_be_encoded);
    static std::optional<std::string> param(const httplib::Request& q, const char* key);
    static std::string param_or_empty(const httplib::Request& q, const char* key);
    // The cookies the request carries, by name.
    static std::map<std::string, std::string> request_cookies(const httplib::Request& q);

    // ---- answers (request_checks.cpp) --------------------------------------------

    static json base_response(int ret, const std::string& msg = "");
    void answer(httplib::Response& r, json j);
    void refuse(const httplib::Request& q, httplib::Response& r, int ret, const std::string& reason,
                json extra = json::object());
    std::optional<json> json_body(const httplib::Request& q, httplib::Response& r);

    // A POST of the session: its body and the session it proves. Nothing when
    // the body is unreadable or the credentials fail; the request has then
    // been refused, with `refused` as the rest of that answer.
    struct SessionPost {
        json body;
        Session* session;
    };
    std::optional<SessionPost> session_post(const httplib::Request& q, httplib::Response& r,
                                            json refused = json::object());

    // Holds the request until done() or the deadline, waking for time-driven changes.
    template <class Done>
    void hold(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, Done done) {
        using namespace std::chrono_literals;
        while (!stopping) {
            auto now = Clock::now();
            tick(now);
            if (done(now) || now >= deadline) return;
            cv.wait_for(lk, std::min<Clock::duration>(deadline - now, 50ms));
        }
    }

    // ---- login (login_routes.cpp) ------------------------------------------------

    void install_login_routes();
    void confirm(Qr& qr);
    int qr_code(Qr& qr, Clock::time_point now);
    Qr* find_qr(const std::string& uuid);
    void on_jslogin(const httplib::Request& q, httplib::Response& r);
    void on_login_poll(const httplib::Request& q, httplib::Response& r);
    void on_qr_page(const httplib::Request& q, httplib::Response& r);
    static std::string login_xml(int ret, const std::string& message, const std::string& rest = "");
    // The ret and message that refuse a login in this mode, if it is refused.
    std::optional<std::pair<int, std::string>> refusal(const std::string& mode) const;
    void on_newloginpage(const httplib::Request& q, httplib::Response& r);
    void on_init(const httplib::Request& q, httplib::Response& r);
    void on_statusnotify(const httplib::Request& q, httplib::Response& r);

    // ---- the push login (push_login_routes.cpp) -----------------------------------

    void install_push_login_routes();
    void on_pushloginurl(const httplib::Request& q, httplib::Response& r);

    // ---- the session's cookies, and their renewal (session_cookies.cpp) -----------

    // Sets the session's cookies on an answer, as the live service does.
    void set_session_cookies(httplib::Response& r, const Session& s, bool tickets_only);
    // After an answer of `endpoint`: hands out new tickets when asked to.
    void renew_if_asked(const std::string& endpoint, httplib::Response& r);

    // ---- the live host names (live_hosts.cpp) -------------------------------------

    // scheme://host of the session role: where confirmed logins are sent.
    std::string session_origin() const;
    // The host an endpoint is served under, by its role; empty: not checked.
    std::string role_host(const std::string& endpoint) const;

    // ---- contacts (contact_routes.cpp) -------------------------------------------

    void install_contact_routes();
    void on_getcontact(const httplib::Request& q, httplib::Response& r);
    json record_of(const std::string& user) const;
    void on_batchgetcontact(const httplib::Request& q, httplib::Response& r);

    // ---- receiving (receiving_routes.cpp) ----------------------------------------

    void install_receiving_routes();
    void on_synccheck(const httplib::Request& q, httplib::Response& r);
    void on_sync(const httplib::Request& q, httplib::Response& r);

    // ---- sending (sending_routes.cpp) --------------------------------------------

    void install_sending_routes();
    void echo(int type, const std::string& to, const std::string& content, const std::string& id);
    std::string check_msg(const json& body, int type);
    void on_sendmsg(const httplib::Request& q, httplib::Response& r);
    void on_sendmsgimg(const httplib::Request& q, httplib::Response& r);
    void on_upload(const httplib::Request& q, httplib::Response& r);
    void on_verifyuser(const httplib::Request& q, httplib::Response& r);
    // An accepted send of the account into chat `to`: each answerer there answers it.
    void answer_account_send(const std::string& to, const std::string& content);

    // ---- control, for tests (control_routes.cpp) ---------------------------------

    void queue_l(const json& msg, int after_ms);
    void queue_raw_l(const json& entry, bool is_contact, int after_ms);
    void queue_removal_l(const std::string& user, int after_ms);
    void confirm_scan_l();
    void inject_l(const json& f);
    void install_controls();
    std::vector<std::string> secrets_l() const;

    // ---- the sending limit (sending_routes.cpp) -----------------------------------

    // Takes one send from the bucket; false when it is empty.
    bool take_send_token(Clock::time_point now);

    // ---- names at the edges (renaming.cpp) ---------------------------------------
    //
    // The stored records, the stream, incoming and faults keep the scenario's
    // names; what goes out carries the session's, what comes in is read back.

    std::string name_out(const std::string& scenario_name);
    std::string name_in(const std::string& session_name) const;
    void rename_out(json& j);
    void rename_in(json& j) const;
    // A copy of the request in the scenario's names, when there is anything to rename.
    std::optional<httplib::Request> request_in_scenario_names(const httplib::Request& q) const;
    void answer_in_session_names(const std::string& endpoint, httplib::Response& r);
    // The user a send goes to, in the scenario's names; empty when it names none.
    static std::string recipient_of(const std::string& endpoint, const httplib::Request& q);

    // ---- faults and routing (routing.cpp) ----------------------------------------

    // A new server with the service's settings and every route.
    void make_server();

    std::optional<FaultSpec> take_fault(const std::string& endpoint, const httplib::Request& q);

    using Handler = void (State::*)(const httplib::Request&, httplib::Response&);

    void serve(const std::string& endpoint, Handler h, const httplib::Request& q, httplib::Response& r);
    void route(bool post, const std::string& path, const std::string& endpoint, Handler h);
    void install_routes();

    std::string origin() const { return (live ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port); }
};

using State = SimulatedService::State;

}  // namespace tavrin::sim
