// The login page: a confirmed login's redirect_uri traded for the session's
// tokens and cookies, in desktop mode first and in web mode when the
// service refuses that (the same confirmed ticket, no second scan).
#pragma once

#include <string>

#include "chat/web/login_requests.h"

namespace tavrin::web {

// Raises the service's refusal (code and message) when both modes are refused.
LoginTokens login_page(SessionCore& core, LoginRequests& requests, const std::string& redirect, const Session& s);

}  // namespace tavrin::web
