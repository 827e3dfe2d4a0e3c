// The ChatClient that drives the account through the service's web session.
//
// Built for the live hosts (empty origin) or for one origin that serves
// every role, such as a simulated service on loopback. Every operation may
// be called from several threads at once; one login is shared by all
// callers, and the dispatch loop wakes from its long poll when stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "chat/chat_client.h"
#include "chat/login_prompt.h"
#include "chat/web/http/test_network.h"

namespace tavrin {

// Where the kept login state lives unless a client is told otherwise: a
// hidden file of the working folder.
inline constexpr const char* kKeptLoginFile = ".tavrin-login";

struct WebClientSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds long_poll_timeout{35'000};
    std::chrono::milliseconds request_timeout{30'000};
    // The pause after a failed receive doubles from the first up to the
    // longest while the session lasts.
    std::chrono::milliseconds first_retry_pause{1'000};
    std::chrono::milliseconds longest_retry_pause{30'000};
    // A send refused as too fast (1205) holds every send of the account for
    // a pause that doubles from the first up to the longest while the
    // refusals go on, and comes down a step with each send that goes
    // through; then the same request is made again. A call gives up once
    // its next try would come later than the patience after it was made.
    std::chrono::milliseconds first_send_pause{10'000};
    std::chrono::milliseconds longest_send_pause{300'000};
    std::chrono::milliseconds send_patience{1'200'000};
    // After a refusal every send, replies too, is spaced: first by this gap,
    // then by what the limit is seen to let through (up to the longest
    // pause), narrowing while they go through towards the shortest, at which
    // the broadcast's own half second paces it alone.
    std::chrono::milliseconds first_send_gap{2'000};
    std::chrono::milliseconds shortest_send_gap{500};
    // The largest answers taken: webwxsync's, where a burst of long messages
    // adds up, and each page of the contact list, where tens of thousands of
    // contacts do. A sync answer past it is given up, and with it the
    // messages it held.
    size_t sync_answer_max = 256u << 20;
    size_t contact_page_max = 256u << 20;
    // Messages fetched and not yet handed to the handlers, past which the
    // receiving fetches no more (the service keeps what it has not handed
    // out) while synccheck goes on: few, so that an exit or a crash loses
    // little of what was fetched.
    size_t queued_messages_max = 50;
    // A change of the kept login's cookies alone is written at most this
    // often (new keys at once, and a change that waits at stop).
    std::chrono::milliseconds kept_cookies_every{60'000};
    // A group message that names a member the client does not know waits
    // for the group's members to be looked up, at most once in this long
    // for a group, whatever the service answers.
    std::chrono::milliseconds member_lookup_floor{5'000};
    // How long a push login waits for the person to confirm on the phone
    // before the QR login takes over.
    std::chrono::milliseconds push_login_patience{120'000};
    // A session that the service ends as invalid (1102) this soon after a
    // fresh login went live was ended "right after the login"
    // (ChatError::right_after_login).
    std::chrono::milliseconds early_logout_window{60'000};
    // Tests only: a simulated service under the live host names.
    TestNetwork test_network;
};

class WebChatClient : public ChatClient {
public:
    // `state_path`: where the kept login state lives (a hidden file in the
    // working directory by default).
    WebChatClient(std::string origin, LoginPrompt& prompt, std::string state_path = kKeptLoginFile,
                  WebClientSettings settings = {});
    // Stops a running loop; the thread that runs it must be joined first.
    ~WebChatClient() override;

    void login(bool reuse_session) override;
    void register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                          MessageHandler handler) override;
    void dispatch_loop() override;
    // For exit: ends a running loop within a second and cuts short every
    // wait of this client, now and later.
    void stop() override;
    std::vector<Contact> friend_list(bool refresh) override;
    std::vector<Contact> group_chat_list() override;
    std::optional<Contact> find_friend(const std::string& user_name) override;
    void send_text(const std::string& text, const std::string& to_user_name) override;
    void send_picture_file(const std::string& path, const std::string& to_user_name) override;
    void befriend(const std::string& user_name) override;
    void set_notices(ClientNotices* notices) override;
    // Sets libcurl and TLS up; a failure is left for the first request to
    // raise.
    void prepare() override;

    // Whether a login is live in this process.
    bool logged_in() const;

    // Pictures go up in pieces of this size.
    static constexpr size_t kUploadChunk = 512 * 1024;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
