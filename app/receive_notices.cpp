/*
 * Turns the client's loss notice into one log line naming the reason; any other value of the
 * reason reads as unreadable.
 */
#include "app/receive_notices.h"

#include "bridge/window_bridge.h"

namespace tavrin {

std::string messages_lost_line(ReceiveLoss why)
{
    const char* reason = "服务的回答无法读取";
    switch (why) {
    case ReceiveLoss::TooLarge: reason = "服务的回答过大"; break;
    case ReceiveLoss::Unreadable: reason = "服务的回答无法读取"; break;
    }
    return std::string("\n 有消息未能接收：") + reason;
}

void ReceiveNotices::messages_lost(ReceiveLoss why) { append_log(messages_lost_line(why)); }

}  // namespace tavrin
