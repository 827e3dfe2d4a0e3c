/*
 * Checks that a loss of incoming messages, reported through the client's notice interface, reaches
 * the window's log as one appended line of readable text.
 */
#include "app/receive_notices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bridge/window_bridge.h"

namespace tavrin {
namespace {

// The notice reaches the log as the person at the window reads it.
TEST(ReceiveNotices, LostMessagesAreAPlainLineInTheLog)
{
    std::mutex mutex;
    std::vector<LogWrite> writes;
    WindowHooks hooks;
    hooks.write_log = [&](const LogWrite& w) {
        std::lock_guard lock(mutex);
        writes.push_back(w);
    };
    // The hooks are process-wide, so the empty set at the end keeps later tests from writing into
    // this vector.
    install_window_hooks(hooks);
    ReceiveNotices notices;
    // Called through the base interface, as the chat client sees it.
    ClientNotices& as_client_sees_it = notices;
    as_client_sees_it.messages_lost(ReceiveLoss::TooLarge);
    as_client_sees_it.messages_lost(ReceiveLoss::Unreadable);
    install_window_hooks({});

    std::lock_guard lock(mutex);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_FALSE(writes[0].replace);
    EXPECT_EQ(writes[0].text, "\n 有消息未能接收：服务的回答过大");
    EXPECT_EQ(writes[1].text, "\n 有消息未能接收：服务的回答无法读取");
}

}  // namespace
}  // namespace tavrin
