// Sending: texts (webwxsendmsg), pictures (webwxuploadmedia in chunks, then
// webwxsendmsgimg) and friend operations (webwxverifyuser: accept a pending
// request with its ticket, or ask).
#pragma once

#include <string>

#include "chat/web_session.h"

namespace tavrin::web {

class WebSending {
public:
    explicit WebSending(SessionCore& core) : core_(core) {}

    void send_text(const std::string& text, const std::string& to);
    void send_picture_file(const std::string& path, const std::string& to);
    void befriend(const std::string& user_name);

private:
    SessionCore& core_;
};

}  // namespace tavrin::web
