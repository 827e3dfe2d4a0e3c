// The service under the live host names: the host table (which push and file
// hosts belong to a session host), the host each endpoint is served under by
// its role, and the https server that a test reaches through a name mapping
// of its own, on 127.0.0.1 as ever.
#include "sim/service_state.h"

namespace tavrin::sim {

namespace {

constexpr const char* kLoginHost = "login.wx.qq.com";

bool contains(const std::string& host, const char* part) { return host.find(part) != std::string::npos; }

// The service's own table; the client's is proven against it, not taken from it.
std::string family_of(const std::string& session_host) {
    if (contains(session_host, "wx2.qq.com")) return "wx2.qq.com";
    if (contains(session_host, "wx8.qq.com")) return "wx8.qq.com";
    if (contains(session_host, "qq.com")) return "wx.qq.com";
    if (contains(session_host, "web2.wechat.com")) return "web2.wechat.com";
    return "web.wechat.com";
}

}  // namespace

std::string SimulatedService::push_host_of(const std::string& session_host) {
    return "webpush." + family_of(session_host);
}

std::string SimulatedService::file_host_of(const std::string& session_host) {
    return "file." + family_of(session_host);
}

void SimulatedService::serve_live_hosts(const LiveHosts& hosts) {
    std::lock_guard lk(st_->mu);
    st_->live = hosts;
}

int SimulatedService::port() const {
    std::lock_guard lk(st_->mu);
    return st_->port;
}

std::string State::session_origin() const {
    return live ? "https://" + live->session_host : origin();
}

std::string State::role_host(const std::string& endpoint) const {
    if (!live) return "";
    if (endpoint == "jslogin" || endpoint == "login") return kLoginHost;
    if (endpoint == "synccheck") return SimulatedService::push_host_of(live->session_host);
    if (endpoint == "webwxuploadmedia") return SimulatedService::file_host_of(live->session_host);
    return live->session_host;
}

}  // namespace tavrin::sim
