#include "broadcast/broadcast.h"

#include <iostream>
#include <string>
#include <vector>

#include "bridge/window_bridge.h"
#include "broadcast/message_file.h"
#include "chat/chat_client.h"

namespace tavrin {
namespace {

// Every line is flushed so that the trace can be followed while it runs.
void trace(const std::string& text)
{
    std::cout << text << std::flush;
}

}  // namespace

void broadcast(BroadcastAudience audience)
{
    const bool friends = audience == BroadcastAudience::Friends;
    append_log(friends ? "\n 遍发好友" : "\n 遍发群");

    const std::string fsxx = read_message_file();
    ChatClient& client = chat_client();
    client.login(true);
    const std::vector<Contact> recipients = friends ? client.friend_list(true) : client.group_chat_list();

    // The first entry is the account's own record: it never gets the message.
    const size_t total = recipients.empty() ? 0 : recipients.size() - 1;
    trace(std::to_string(total) + "\n");
    size_t ii = 0;
    trace("\n\n");
    for (size_t i = 1; i < recipients.size(); ++i) {
        const Contact& entry = recipients[i];
        const std::string number = std::to_string(ii);
        trace(number + ":发送给:" + entry.RemarkName + "\n");
        append_log("\n\n" + number + ":发送给:" + entry.RemarkName + " 信息: " + fsxx);
        trace(entry.NickName + ":" + entry.UserName + "\n");
        append_log("\n" + entry.NickName + ":" + entry.UserName);
        client.send_text(entry.RemarkName + "【" + entry.NickName + "】:你好！ " + fsxx, entry.UserName);
        pause_half_second();
        trace("\n\n");
        ++ii;
    }
}

void Buta2(wxCommandEvent&)
{
    broadcast(BroadcastAudience::Friends);
}

void Buta3(wxCommandEvent&)
{
    broadcast(BroadcastAudience::GroupChats);
}

}  // namespace tavrin
