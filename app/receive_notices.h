// What the program makes of the client's notice of messages lost on their
// way in: the person at the window learns that something was not answered,
// and why, in a plain line of the log (standard error has the client's own).
#pragma once

#include <string>

#include "chat/chat_client.h"

namespace tavrin {

// "\n 有消息未能接收：{reason}"
std::string messages_lost_line(ReceiveLoss why);

// Installed on the client at start-up.
class ReceiveNotices : public ClientNotices {
public:
    void messages_lost(ReceiveLoss why) override;
};

}  // namespace tavrin
