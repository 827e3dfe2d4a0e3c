// How a request reaches its room: every protocol endpoint is installed through
// serve(), where a scripted fault (faults.requests, or /sim/fault) stands in
// for the answer or spoils it, and where the names of a renamed login are read
// in and written out (renaming.cpp); any other path is refused and recorded.
#include "sim/service_state.h"
#include "sim/tls_server.h"

namespace tavrin::sim {

namespace {

// About one packet: below it compression saves nothing on loopback.
constexpr size_t kCompressFrom = 1400;

}  // namespace

// The first fault waiting for that endpoint that applies to this request: one
// that names a recipient counts only the sends to that user.
std::optional<FaultSpec> State::take_fault(const std::string& endpoint, const httplib::Request& q) {
    std::lock_guard lk(mu);
    auto it = faults.find(endpoint);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    std::optional<std::string> recipient;
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
        if (f->to) {
            if (!recipient) recipient = recipient_of(endpoint, q);
            if (*recipient != *f->to) continue;
        }
        FaultSpec taken = *f;
        if (--f->count == 0) it->second.erase(f);
        record({{"event", "fault"}, {"path", endpoint}, {"answer", taken.answer}});
        return taken;
    }
    return std::nullopt;
}

void State::serve(const std::string& endpoint, Handler h, const httplib::Request& given, httplib::Response& r) {
    std::optional<httplib::Request> renamed;
    {
        std::lock_guard lk(mu);
        renamed = request_in_scenario_names(given);
    }
    const httplib::Request& q = renamed ? *renamed : given;
    {
        // Under the live host names every endpoint is answered only under
        // the host of its role.
        std::lock_guard lk(mu);
        const std::string wanted = role_host(endpoint);
        std::string host = q.get_header_value("Host");
        if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
            host = host.substr(0, colon);
        if (!wanted.empty() && host != wanted) {
            reject(q.path, "asked at " + host + ", served at " + wanted);
            r.status = 404;
            r.set_content("Not Found", "text/plain");
            return;
        }
    }
    auto fault = take_fault(endpoint, q);
    if (fault) {
        if (fault->answer == "ret") {
            // Refused as the service refuses one recipient: nothing is carried out.
            r.set_content(dump({{"BaseResponse", base_response(fault->ret, "refused by the scenario")}}), kJson);
            return;
        }
        if (fault->answer == "http_500") {
            r.status = 500;
            r.set_content("Internal Server Error", "text/plain");
            return;
        }
        if (fault->answer == "malformed") {
            r.set_content("<html>]]{\"BaseResponse\": oops", endpoint == "webwxnewloginpage" ? "text/plain" : kJson);
            return;
        }
        if (fault->answer == "selector") {
            // "Something new" with nothing behind it: webwxsync then brings nothing.
            r.set_content("window.synccheck={retcode:\"0\",selector:\"2\"}", kScript);
            return;
        }
        if (fault->answer == "drop") {
            // Headers go out, then the connection closes without a body.
            r.set_content_provider(
                64, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (fault->answer == "delay") {
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::milliseconds(fault->delay_ms), [&] { return stopping; });
        }
    }
    (this->*h)(q, r);
    {
        std::lock_guard lk(mu);
        renew_if_asked(endpoint, r);
        answer_in_session_names(endpoint, r);
    }
    if (fault && fault->answer == "truncated") {
        // The full length is announced and half of the body sent before the connection closes.
        std::string whole = std::move(r.body);
        std::string type = r.get_header_value("Content-Type");
        r.body.clear();
        r.headers.erase("Content-Type");
        std::string half = whole.substr(0, whole.size() / 2);
        r.set_content_provider(whole.size(), type, [half](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0 && !half.empty()) sink.write(half.data(), half.size());
            return false;
        });
    }
}

void State::route(bool post, const std::string& path, const std::string& endpoint, Handler h) {
    auto fn = [this, endpoint, h](const httplib::Request& q, httplib::Response& r) {
        serve(endpoint, h, q, r);
        // Compressing an answer of a few hundred bytes costs both sides more than sending it, so small
        // answers go out as they are. The server decides on compression from the request's
        // Accept-Encoding once the handler is done; the request is the server's own object, handed to
        // handlers as const only.
        if (r.body.size() < kCompressFrom) const_cast<httplib::Request&>(q).headers.erase("Accept-Encoding");
    };
    if (post) svr->Post(path, fn);
    else svr->Get(path, fn);
}

void State::make_server() {
    if (live) {
        svr = make_tls_server(*live);
    } else {
        svr = std::make_unique<httplib::Server>();
    }
    svr->new_task_queue = [] { return new httplib::ThreadPool(24); };
    svr->set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this a kept-alive
    // connection waits on the peer's delayed acknowledgement each time.
    svr->set_tcp_nodelay(true);
    install_routes();
}

void State::install_routes() {
    install_login_routes();
    install_push_login_routes();
    install_contact_routes();
    install_receiving_routes();
    install_sending_routes();
    install_controls();
    svr->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& q, httplib::Response& r) {
        if (r.status != 404 && r.status != 405) return httplib::Server::HandlerResponse::Unhandled;
        if (q.path.rfind("/sim/", 0) != 0) {
            std::lock_guard lk(mu);
            reject(q.path, "no such endpoint for " + q.method);
        }
        r.set_content("Not Found", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }));
}

}  // namespace tavrin::sim
