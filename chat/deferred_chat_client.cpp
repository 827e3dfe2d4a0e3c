/*
 * Stands in for a ChatClient that the given maker builds later, either on a background thread
 * started by prepare or on the thread of the first operation that needs it. Registrations made
 * before the build ends are queued and handed over once the client exists, together with the
 * notices and any earlier stop. made_ and the condition variable make every operation wait for the
 * single build. When the maker throws or returns nothing, each later operation raises ChatError
 * with that failure.
 */
#include "chat/deferred_chat_client.h"

#include <iostream>

namespace tavrin {

DeferredChatClient::DeferredChatClient(Maker make) : make_(std::move(make)) {}

DeferredChatClient::~DeferredChatClient()
{
    // Waits for a background build, so that make() never runs on a destroyed object.
    if (maker_.joinable())
        maker_.join();
}

void DeferredChatClient::prepare()
{
    std::lock_guard lock(mutex_);
    // At most one build ever starts. After a failure made_ stays set, so the maker is not tried
    // again.
    if (making_ || made_)
        return;
    making_ = true;
    maker_ = std::thread([this] { make(); });
}

void DeferredChatClient::make()
{
    std::unique_ptr<ChatClient> client;
    std::string failure;
    // A throwing maker is caught, so the waiters are still woken.
    try {
        client = make_();
        if (!client)
            failure = "no client was made";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        std::cerr << "tavrin: the chat client cannot be set up: " << failure << std::endl;

    std::lock_guard lock(mutex_);
    if (client) {
        // Handed on under the lock, so that nothing registered meanwhile is
        // lost or comes out of order.
        for (Registration& r : registrations_)
            client->register_handler(r.kinds, r.isGroupChat, std::move(r.handler));
        registrations_.clear();
        if (notices_)
            client->set_notices(notices_);
        if (stopped_)
            client->stop();
    }
    client_ = std::move(client);
    failure_ = failure;
    making_ = false;
    made_ = true;
    made_cv_.notify_all();
}

ChatClient& DeferredChatClient::client(const char* operation)
{
    std::unique_lock lock(mutex_);
    // No build is running or done, so this thread builds the client itself. The lock is released
    // first because make() takes it.
    if (!made_ && !making_) {
        making_ = true;
        lock.unlock();
        make();
        lock.lock();
    }
    // Also waits while prepare's thread is still building.
    made_cv_.wait(lock, [&] { return made_; });
    if (!client_)
        throw ChatError(operation, 0, "the chat client cannot be set up: " + failure_);
    return *client_;
}

void DeferredChatClient::register_handler(const std::vector<MessageKind>& kinds, std::optional<bool> isGroupChat,
                                          MessageHandler handler)
{
    {
        std::lock_guard lock(mutex_);
        // Before the build ends, the registration is only queued, and queuing starts no build.
        if (!made_) {
            registrations_.push_back({kinds, isGroupChat, std::move(handler)});
            return;
        }
    }
    client("register_handler").register_handler(kinds, isGroupChat, std::move(handler));
}

void DeferredChatClient::set_notices(ClientNotices* notices)
{
    std::lock_guard lock(mutex_);
    notices_ = notices;
    if (client_)
        client_->set_notices(notices);
}

void DeferredChatClient::stop()
{
    std::lock_guard lock(mutex_);
    // Remembered, so that a client made later is stopped as soon as it exists.
    stopped_ = true;
    if (client_)
        client_->stop();
}

void DeferredChatClient::login(bool reuse_session) { client("login").login(reuse_session); }
void DeferredChatClient::dispatch_loop() { client("dispatch_loop").dispatch_loop(); }
std::vector<Contact> DeferredChatClient::friend_list(bool refresh) { return client("friend_list").friend_list(refresh); }
std::vector<Contact> DeferredChatClient::group_chat_list() { return client("group_chat_list").group_chat_list(); }

std::optional<Contact> DeferredChatClient::find_friend(const std::string& user_name)
{
    return client("find_friend").find_friend(user_name);
}

void DeferredChatClient::send_text(const std::string& text, const std::string& to_user_name)
{
    client("send_text").send_text(text, to_user_name);
}

void DeferredChatClient::send_picture_file(const std::string& path, const std::string& to_user_name)
{
    client("send_picture_file").send_picture_file(path, to_user_name);
}

void DeferredChatClient::befriend(const std::string& user_name) { client("befriend").befriend(user_name); }

}  // namespace tavrin
