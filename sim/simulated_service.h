// The server side of the web-session protocol, run on a loopback port so that
// the chat client can be proven over real HTTP without the live service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::sim {

// A scenario that cannot be used; the message names the key or the place.
class ScenarioError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

// How the service serves under the live host names: https with a
// certificate for every name it answers under, on 127.0.0.1 still; a test
// maps the names to its port (sim/README.md, "Live host names").
struct LiveHosts {
    std::string session_host;  // where confirmed logins are sent: wx.qq.com, wx2.qq.com, web.wechat.com ...
    std::string cert_file;     // PEM: the certificate (and any chain) for those names
    std::string key_file;      // PEM: its private key
};

class SimulatedService {
public:
    explicit SimulatedService(const nlohmann::json& scenario);  // throws ScenarioError
    static nlohmann::json load_scenario(const std::string& path);  // throws ScenarioError
    ~SimulatedService();

    SimulatedService(const SimulatedService&) = delete;
    SimulatedService& operator=(const SimulatedService&) = delete;

    // Binds 127.0.0.1 only (port 0 picks a free one); returns once connections are accepted.
    // After stop() it may start again (the same port given, say, to stand for a service that
    // was out of reach for a while): sessions, tickets and the transcript are kept.
    void start(int port = 0);
    void stop();
    std::string origin() const;  // "http://127.0.0.1:PORT" ("https://..." under live host names)
    int port() const;
    // From the next start() on: https under the live host names, cookies set
    // with the session host as their Domain, and every endpoint answered only
    // under the host of its role (login, session, push, file).
    void serve_live_hosts(const LiveHosts& hosts);
    // The hosts of a session host's push and file roles, by the service's table.
    static std::string push_host_of(const std::string& session_host);
    static std::string file_host_of(const std::string& session_host);

    // JSON Lines, one event a line, flushed as each event happens. Events
    // recorded before the call are written first.
    void set_transcript_file(const std::string& path);
    std::vector<nlohmann::json> transcript() const;
    // The events of one kind ("text", "login", ...) so far, in order.
    std::vector<nlohmann::json> transcript_of(const std::string& event) const;
    bool wait_for_event(const std::function<bool(const nlohmann::json&)>& pred,
                        std::chrono::milliseconds timeout) const;

    // What the phone would do: the QR codes handed out so far count as scanned and
    // confirmed; with none outstanding, the next one is confirmed at its first poll.
    void confirm_scan();
    // An AddMsgList entry, due after_ms from now. Throws ScenarioError on a bad entry.
    void queue_message(const nlohmann::json& add_msg, int after_ms = 0);
    // Entries delivered exactly as given, unchecked and without defaults (in
    // AddMsgList, or in ModContactList), for proving the client's readers.
    void queue_raw_message(const nlohmann::json& entry, int after_ms = 0);
    void queue_raw_contact(const nlohmann::json& entry, int after_ms = 0);
    // The contact (the scenario's name) is removed from the account, told in
    // DelContactList, after_ms from now.
    void remove_contact(const std::string& user, int after_ms = 0);
    // The live session ends: synccheck answers this retcode, everything else Ret.
    void end_session(int retcode = 1101);
    // Adds one entry in the form of the scenario's faults.requests. Throws ScenarioError.
    void inject_fault(const nlohmann::json& fault);
    // The next answer of that endpoint (last path segment) that the live
    // session gets hands out new tickets: new webwx_data_ticket and
    // webwx_auth_ticket cookies set on it (the old values are refused from
    // then on) and, on webwxinit, a new SKey in it.
    void renew_tickets(const std::string& endpoint);

    // What the login's requests brought that the transcript leaves out, in order: one object
    // for each jslogin ("mode": the login page its redirect_uri names), push login request
    // ("mode": whether it said mod=desktop), login poll, and login page request with a good
    // ticket ("mode": as the service took it, "ret": its answer), each with the "referer" it sent.
    std::vector<nlohmann::json> login_requests() const;

    // Every token, ticket and cookie value that a client could hold (the QR uuid,
    // which is shown to the user on purpose, is not among them).
    std::vector<std::string> secrets() const;

    struct State;

private:
    std::unique_ptr<State> st_;
};

}  // namespace tavrin::sim
