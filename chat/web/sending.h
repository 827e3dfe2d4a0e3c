// Sending: texts (webwxsendmsg), pictures (webwxuploadmedia in chunks, then
// webwxsendmsgimg) and friend operations (webwxverifyuser: accept a pending
// request with its ticket, or ask). Every one of these requests passes the
// account's one pace (send_pace.h), which waits out the service's limit on
// sending; a call made on the handling thread is a reply, and goes first.
#pragma once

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
    SessionCore& core_;
};

}  // namespace tavrin::web
