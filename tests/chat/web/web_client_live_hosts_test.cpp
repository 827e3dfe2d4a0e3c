// The client built for the live hosts, against the simulated service serving
// under those names: a row of the host table each. Only name resolution (every
// name connects to the service's loopback port) and the trusted CA (made by
// the test) differ from the real program; the service answers each endpoint
// only under the host of its role and sets its cookies for the session host's
// domain, so a request at a wrong host or without the session's cookies is
// refused and recorded.
#include <filesystem>
#include <fstream>

#include "chat/web/kept_login_state.h"
#include "tests/chat/web/web_client_fixture.h"
#include "tests/support/test_certificates.h"

namespace tavrin::webtest {
namespace {

const char* const kSessionHosts[] = {"wx.qq.com", "wx2.qq.com", "wx8.qq.com", "web.wechat.com", "web2.wechat.com"};

std::vector<std::string> served_names()
{
    std::vector<std::string> names = {"login.wx.qq.com"};
    for (const char* host : kSessionHosts) {
        names.push_back(host);
        names.push_back(sim::SimulatedService::push_host_of(host));
        names.push_back(sim::SimulatedService::file_host_of(host));
    }
    return names;
}

class LiveHosts : public WebClientTest, public ::testing::WithParamInterface<const char*> {
protected:
    WebClientSettings settings_for(int port) const
    {
        WebClientSettings s = fast_settings();
        s.test_network.connect_all_to = "127.0.0.1:" + std::to_string(port);
        s.test_network.ca_file = certs_.ca_file;
        return s;
    }

    std::unique_ptr<WebChatClient> live_client(RecordingPrompt& p)
    {
        return std::make_unique<WebChatClient>("", p, state_path, settings_for(sim->port()));
    }

    tavrin::testing::TestCertificates certs_;
};

TEST_P(LiveHosts, SessionPushAndFileHostsWithTheSessionsCookies)
{
    const std::string session_host = GetParam();
    const std::string folder = std::filesystem::path(state_path).parent_path().string();
    certs_ = tavrin::testing::make_test_certificates(folder, served_names());
    json sc = base_scenario();
    sc["login"]["push"] = "confirm";
    sim = std::make_unique<sim::SimulatedService>(sc);
    sim->serve_live_hosts({session_host, certs_.cert_file, certs_.key_file});
    sim->start();
    ASSERT_EQ(sim->origin().rfind("https://127.0.0.1:", 0), 0u);

    // A QR login, messages both ways, a picture through the file host.
    client = live_client(prompt);
    register_all(*client);
    client->login(true);
    ASSERT_EQ(prompt.codes().size(), 1u);
    EXPECT_EQ(prompt.codes()[0].rfind("https://login.weixin.qq.com/l/", 0), 0u) << prompt.codes()[0];
    run_loop();
    queue_text("under the live names");
    ASSERT_TRUE(wait_for_text("under the live names"));
    client->send_text("answered", kFriendA);
    const std::string picture = state_path + ".jpg";
    std::ofstream(picture, std::ios::binary) << std::string(700 * 1024, 'j');  // two chunks
    client->send_picture_file(picture, kFriendA);
    ASSERT_EQ(events("text").size(), 1u);
    ASSERT_EQ(events("picture").size(), 1u);
    auto kept = web::load_kept_login_state(state_path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_origin, "https://" + session_host);

    // Not one request was at a wrong host or without the session's cookies.
    EXPECT_TRUE(events("rejected").empty()) << events("rejected").front().dump();

    // The session ends; the next login asks the phone on the session host.
    sim->end_session(1101);
    ASSERT_TRUE(wait_until([&] { return loop_done(); }));
    stop_loop();
    expect_rejections = true;
    RecordingPrompt again;
    client = live_client(again);
    client->login(true);
    EXPECT_TRUE(again.codes().empty());
    EXPECT_EQ(again.phone_asks(), 1);
    ASSERT_EQ(events("login").size(), 2u);
    EXPECT_EQ(events("login")[1]["how"], "push");
    client->send_text("after the push", kFriendA);
    EXPECT_EQ(events("text").size(), 2u);
    for (const json& e : events("rejected"))
        EXPECT_EQ(e["reason"], "the session has ended") << e.dump();
    client.reset();
}

INSTANTIATE_TEST_SUITE_P(HostTable, LiveHosts, ::testing::ValuesIn(kSessionHosts),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace tavrin::webtest
