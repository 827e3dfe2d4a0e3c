/*
 * Tests a client wrapper that makes its real client through a maker function, possibly after
 * operations have already been called. Handlers and notices set before the making are handed on to
 * the made client in order. An operation waits for a making already under way, or starts one
 * itself. A stop given early reaches the client once it exists. A maker that throws is called
 * once, and the operations tried after it fail with its reason. HeldMaker holds the making back on
 * a promise so that a test can see what waits for it.
 */
#include "chat/deferred_chat_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "tests/support/recording_chat_client.h"

namespace tavrin {
namespace {

using testing::Call;
using testing::RecordingChatClient;

// The recording double, which also counts the stops it was given.
struct StopCountingClient : RecordingChatClient {
    // Atomic because stop may be called on a thread other than the one the test reads the count
    // from.
    std::atomic<int> stops{0};
    void stop() override
    {
        // Counted before the call is passed on, so each stop is seen whatever the base class
        // records of it.
        ++stops;
        RecordingChatClient::stop();
    }
};

// A maker that hands out one recording client, once `release` is set, so
// that a test can hold the making back and see what waits for it.
struct HeldMaker {
    std::promise<void> release;
    // Initialised from `release`, which works only because `release` is declared first and members
    // are built in declaration order. It is a shared future, so waiting on it again does not
    // consume it.
    std::shared_future<void> released = release.get_future().share();
    // Stays null until a making finishes. The wrapper owns the client, so this pointer is good
    // only while the wrapper lives.
    StopCountingClient* made = nullptr;
    // Incremented before the wait, so a making that is still held back already counts.
    std::atomic<int> makings{0};

    DeferredChatClient::Maker maker()
    {
        // Captures `this`, so the HeldMaker must outlive the wrapper that keeps this maker. Each
        // test declares it before the wrapper, so it is destroyed after it.
        return [this]() -> std::unique_ptr<ChatClient> {
            ++makings;
            released.wait();
            auto client = std::make_unique<StopCountingClient>();
            // Two friends, so a friend list of size two shows that a call reached this made
            // client.
            client->friends = {{"@me", "Me", ""}, {"@a", "Ann", ""}};
            made = client.get();
            return client;
        };
    }
};

// Only its address is used: the test checks that the made client got this very object.
struct CountingNotices : ClientNotices {};

TEST(DeferredChatClient, HandsOnWhatWasSetBeforeItWasMadeInOrder)
{
    HeldMaker held;
    DeferredChatClient deferred(held.maker());
    CountingNotices notices;
    // Registered before any client exists, so the wrapper has to keep these two and replay them in
    // this order once the making ends.
    deferred.register_handler({MessageKind::TEXT}, std::nullopt, [](const ChatMessage&) {});
    deferred.register_handler({MessageKind::PICTURE, MessageKind::VIDEO}, true, [](const ChatMessage&) {});
    deferred.set_notices(&notices);
    deferred.prepare();
    deferred.prepare();  // a second call makes nothing more
    // Released only after both prepares, so a second making, had one been started, would already
    // show in `makings`.
    held.release.set_value();

    // friend_list waits for the making, so the checks below see the finished client.
    EXPECT_EQ(deferred.friend_list(false).size(), 2u);
    ASSERT_NE(held.made, nullptr);
    EXPECT_EQ(held.makings.load(), 1);
    auto registrations = held.made->registrations();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].kinds, std::vector<MessageKind>{MessageKind::TEXT});
    EXPECT_FALSE(registrations[0].isGroupChat.has_value());
    EXPECT_EQ(registrations[1].kinds, (std::vector<MessageKind>{MessageKind::PICTURE, MessageKind::VIDEO}));
    EXPECT_EQ(registrations[1].isGroupChat, std::optional<bool>(true));
    EXPECT_EQ(held.made->notices(), &notices);

    // Once made, a registration goes straight through.
    deferred.register_handler({MessageKind::MAP}, std::nullopt, [](const ChatMessage&) {});
    // Three now: the map handler went straight to the made client, after the two replayed ones.
    EXPECT_EQ(held.made->registrations().size(), 3u);
}

TEST(DeferredChatClient, AnOperationWaitsForTheMakingUnderWay)
{
    HeldMaker held;
    DeferredChatClient deferred(held.maker());
    deferred.prepare();
    // Run on another thread, because it blocks until the making is released.
    auto sent = std::async(std::launch::async, [&] { deferred.send_text("hi", "@a"); });
    // The making is still held, so after 200 ms the send must not have finished.
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release.set_value();
    // get waits for the task and rethrows anything send_text threw.
    sent.get();
    ASSERT_NE(held.made, nullptr);
    EXPECT_EQ(held.made->calls_of("send_text"), (std::vector<Call>{{"send_text", {"hi", "@a"}}}));
    // One making: the send waited for the one prepare started rather than starting another.
    EXPECT_EQ(held.makings.load(), 1);
}

TEST(DeferredChatClient, WithoutPrepareTheFirstOperationMakesIt)
{
    HeldMaker held;
    // Released before the wrapper exists, so the making that login triggers does not block.
    held.release.set_value();
    DeferredChatClient deferred(held.maker());
    deferred.login(true);
    ASSERT_NE(held.made, nullptr);
    EXPECT_EQ(held.made->calls_of("login").size(), 1u);
}

TEST(DeferredChatClient, StopBeforeItIsMadeReachesTheClient)
{
    HeldMaker held;
    DeferredChatClient deferred(held.maker());
    deferred.prepare();
    // The stop arrives while the making is still held back.
    deferred.stop();
    held.release.set_value();
    // Any operation waits for the making, so `made` and its stop count can be read after this
    // call.
    deferred.find_friend("@a");
    ASSERT_NE(held.made, nullptr);
    EXPECT_EQ(held.made->stops.load(), 1);
}

TEST(DeferredChatClient, AClientThatCannotBeMadeFailsEveryOperationWithTheReason)
{
    int makings = 0;
    DeferredChatClient deferred([&]() -> std::unique_ptr<ChatClient> {
        ++makings;
        throw std::runtime_error("module not found");
    });
    deferred.register_handler({MessageKind::TEXT}, std::nullopt, [](const ChatMessage&) {});
    // Twice, so the second login shows the failure is remembered and carries the same reason.
    for (int i = 0; i < 2; ++i) {
        try {
            deferred.login(true);
            FAIL() << "login went through";
        } catch (const ChatError& e) {
            // The error names the operation that was called, not the making behind it.
            EXPECT_EQ(e.operation(), "login");
            EXPECT_NE(std::string(e.what()).find("module not found"), std::string::npos);
        }
    }
    EXPECT_THROW(deferred.group_chat_list(), ChatError);
    EXPECT_EQ(makings, 1);  // not tried again on every call
    deferred.stop();        // harmless without a client
}

}  // namespace
}  // namespace tavrin
