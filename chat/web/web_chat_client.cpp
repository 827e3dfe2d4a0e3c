// The public face of the web client: one room per stage of the protocol
// (login, contacts, receiving with the dispatch to the handlers, sending),
// all working on the session state they share (session).
#include "chat/web/web_chat_client.h"

#include "chat/web/contacts.h"
#include "chat/web/dispatch.h"
#include "chat/web/login.h"
#include "chat/web/sending.h"
#include "chat/web/session.h"

namespace tavrin {

// Gathers the five parts of the protocol in one object. Members are built in declaration order, so
// core must stay first and contacts must come before login and dispatch, because each later part
// is handed references to the earlier ones.
class WebChatClient::Impl {
public:
    // Only core takes the origin, state path and settings; every other part reaches them through
    // its reference to core.
    Impl(std::string origin, LoginPrompt& prompt, std::string state_path, WebClientSettings settings)
        : core(std::move(origin), std::move(state_path), settings),
          contacts(core),
          login(core, prompt, contacts),
          dispatch(core, contacts),
          sending(core)
    {
    }

    web::SessionCore core;
    web::WebContacts contacts;
    web::WebLogin login;
    web::WebDispatch dispatch;
    web::WebSending sending;
};

WebChatClient::WebChatClient(std::string origin, LoginPrompt& prompt, std::string state_path,
                             WebClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(origin), prompt, std::move(state_path), settings))
{
}

WebChatClient::~WebChatClient()
{
    // Destruction goes through the same stop as stop(), so a loop still running is told to end
    // before the parts it uses are destroyed.
    impl_->core.stop();
}

void WebChatClient::login(bool reuse_session) { impl_->login.login(reuse_session); }

void WebChatClient::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                     MessageHandler handler)
{
    impl_->dispatch.register_handler(kinds, isGroupChat, std::move(handler));
}

void WebChatClient::dispatch_loop() { impl_->dispatch.dispatch_loop(); }
void WebChatClient::stop() { impl_->core.stop(); }
std::vector<Contact> WebChatClient::friend_list(bool refresh) { return impl_->contacts.friend_list(refresh); }
std::vector<Contact> WebChatClient::group_chat_list() { return impl_->contacts.group_chat_list(); }
std::optional<Contact> WebChatClient::find_friend(const std::string& user_name)
{
    return impl_->contacts.find_friend(user_name);
}
void WebChatClient::send_text(const std::string& text, const std::string& to) { impl_->sending.send_text(text, to); }
void WebChatClient::send_picture_file(const std::string& path, const std::string& to)
{
    impl_->sending.send_picture_file(path, to);
}
void WebChatClient::befriend(const std::string& user_name) { impl_->sending.befriend(user_name); }
// The pointer is stored on the shared core as it is, without taking ownership, so the object it
// points to must outlive its use by the client.
void WebChatClient::set_notices(ClientNotices* notices) { impl_->core.notices = notices; }

void WebChatClient::prepare()
{
    try {
        impl_->core.http.prepare();
    } catch (const std::exception&) {
        // Said by the first request, which tries again.
    }
}
bool WebChatClient::logged_in() const { return impl_->core.logged_in(); }

}  // namespace tavrin
