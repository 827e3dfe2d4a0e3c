// Where the client goes, and where it refuses to go.
#include "chat/web/service_endpoints.h"

#include <gtest/gtest.h>

namespace tavrin::web {
namespace {

struct RedirectCase {
    const char* name;
    const char* origin;  // "" for the live hosts
    const char* redirect;
    const char* session;  // "" when refused
};

class Redirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, FollowedOnlyToAllowedHosts)
{
    const auto& c = GetParam();
    auto got = ServiceEndpoints(c.origin).session_origin_of(c.redirect);
    // A non-empty expected session means the redirect must be followed; value_or makes a refusal
    // show as "(refused)" in the failure message instead of reading an empty optional.
    if (*c.session)
        EXPECT_EQ(got.value_or("(refused)"), c.session);
    else
        EXPECT_FALSE(got) << *got;
}

// Refusals cover plain http, a host that only begins with an allowed name, a domain without the
// dot boundary, a user-info part before "@", a non-default port and a non-URL; under a simulated
// origin only its exact scheme, host and port pass, and live hosts are refused.
INSTANTIATE_TEST_SUITE_P(
    Hosts, Redirect,
    ::testing::Values(
        RedirectCase{"live_wx2", "", "https://wx2.qq.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=t", "https://wx2.qq.com"},
        RedirectCase{"live_wechat", "", "https://web.wechat.com/cgi-bin/mmwebwx-bin/webwxnewloginpage?t=1", "https://web.wechat.com"},
        RedirectCase{"live_plain_http", "", "http://wx.qq.com/cgi-bin/x?t=1", ""},
        RedirectCase{"lookalike", "", "https://wx.qq.com.evil.example/x?t=1", ""},
        RedirectCase{"suffix_without_dot", "", "https://evilqq.com/x?t=1", ""},
        RedirectCase{"user_info_trick", "", "https://wx.qq.com@evil.example/x?t=1", ""},
        RedirectCase{"other_port", "", "https://wx.qq.com:8443/x?t=1", ""},
        RedirectCase{"not_a_url", "", "javascript:alert(1)", ""},
        RedirectCase{"sim_own_origin", "http://127.0.0.1:4567", "http://127.0.0.1:4567/cgi-bin/mmwebwx-bin/webwxnewloginpage?ticket=t", "http://127.0.0.1:4567"},
        RedirectCase{"sim_other_port", "http://127.0.0.1:4567", "http://127.0.0.1:4568/x?t=1", ""},
        RedirectCase{"sim_live_host", "http://127.0.0.1:4567", "https://wx2.qq.com/x?t=1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Push and file origins prefix "webpush." and "file." to the session host and keep its scheme, so
// wx8 gives file.wx8.qq.com; login and QR text use fixed hosts whatever the session.
TEST(Endpoints, LiveRolesFollowTheSessionHost)
{
    ServiceEndpoints live("");
    EXPECT_EQ(live.login_origin(), "https://login.wx.qq.com");
    EXPECT_EQ(live.qr_text("abc=="), "https://login.weixin.qq.com/l/abc==");
    EXPECT_EQ(live.push_origin("https://wx2.qq.com"), "https://webpush.wx2.qq.com");
    EXPECT_EQ(live.file_origin("https://wx8.qq.com"), "https://file.wx8.qq.com");
    EXPECT_EQ(live.push_origin("https://wx.qq.com"), "https://webpush.wx.qq.com");
    EXPECT_EQ(live.file_origin("https://web2.wechat.com"), "https://file.web2.wechat.com");
    EXPECT_EQ(live.push_origin("https://web.wechat.com"), "https://webpush.web.wechat.com");
}

// The simulated origin's trailing slash is dropped, every role maps to it, and qr_text appends
// "/l/" and the code; each mode refuses the other's session origins.
TEST(Endpoints, OneOriginServesEveryRole)
{
    ServiceEndpoints sim("http://127.0.0.1:4567/");
    EXPECT_EQ(sim.login_origin(), "http://127.0.0.1:4567");
    EXPECT_EQ(sim.qr_text("u"), "http://127.0.0.1:4567/l/u");
    EXPECT_EQ(sim.push_origin("http://127.0.0.1:4567"), "http://127.0.0.1:4567");
    EXPECT_EQ(sim.file_origin("http://127.0.0.1:4567"), "http://127.0.0.1:4567");
    EXPECT_TRUE(sim.allowed_session_origin("http://127.0.0.1:4567"));
    EXPECT_FALSE(sim.allowed_session_origin("https://wx2.qq.com"));
    EXPECT_TRUE(ServiceEndpoints("").allowed_session_origin("https://wx2.qq.com"));
    EXPECT_FALSE(ServiceEndpoints("").allowed_session_origin("http://127.0.0.1:4567"));
}

// A kept simulated origin with the same scheme and host moves to the current port (39001 becomes
// 4567); a live origin is kept as it is.
TEST(Endpoints, AKeptSessionFollowsASimulatedServiceToItsNewPort)
{
    ServiceEndpoints sim("http://127.0.0.1:4567");
    EXPECT_EQ(sim.kept_session_origin("http://127.0.0.1:4567"), "http://127.0.0.1:4567");
    EXPECT_EQ(sim.kept_session_origin("http://127.0.0.1:39001"), "http://127.0.0.1:4567");
    // Never to another host or scheme, and never from a live session.
    EXPECT_EQ(sim.kept_session_origin("http://127.0.0.2:4567"), std::nullopt);
    EXPECT_EQ(sim.kept_session_origin("https://127.0.0.1:4567"), std::nullopt);
    EXPECT_EQ(sim.kept_session_origin("https://wx2.qq.com"), std::nullopt);
    ServiceEndpoints live("");
    EXPECT_EQ(live.kept_session_origin("https://wx2.qq.com"), "https://wx2.qq.com");
    EXPECT_EQ(live.kept_session_origin("http://127.0.0.1:4567"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::web
