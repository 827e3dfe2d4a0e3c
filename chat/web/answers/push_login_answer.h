// The answer to a push login request (webwxpushloginurl): JSON whose values
// are text, {"ret": "0", "msg": "all ok", "uuid": "..."}.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::web {

struct PushLoginAnswer {
    std::string ret;   // "0": the phone was asked; anything else refuses it
    std::string msg;   // the service's words, e.g. "device authinfo invalid"
    std::string uuid;  // the login to poll; empty: refused

    bool offered() const { return ret == "0" && !uuid.empty(); }
};

// Raises MalformedAnswer when the body is not such an object. A number
// where the service sends text is taken as its text.
PushLoginAnswer parse_push_login_answer(std::string_view body);

}  // namespace tavrin::web
