// Sending: texts (webwxsendmsg), pictures (webwxuploadmedia in chunks, then
// webwxsendmsgimg) and friend operations (webwxverifyuser: accept a pending
// request with its ticket, or ask). Every one of these requests waits out the
// service's limit on sending: refused as too fast (1205), it is made again
// after a growing pause, for as long as the call's patience lasts.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "chat/web/session.h"

namespace tavrin::web {

class WebSending {
public:
    explicit WebSending(SessionCore& core) : core_(core) {}

    void send_text(const std::string& text, const std::string& to);
    void send_picture_file(const std::string& path, const std::string& to);
    void befriend(const std::string& user_name);

private:
    // What is left of one call's patience with the limit.
    struct Patience {
        std::chrono::milliseconds next;
        std::chrono::milliseconds left;
    };
    Patience patience() const;
    // Runs `attempt` (one request, its answer read and checked) until the
    // service no longer refuses it as too fast, or the patience is used up.
    void under_the_limit(const char* op, Patience& patience, const std::function<void()>& attempt);

    SessionCore& core_;
};

}  // namespace tavrin::web
