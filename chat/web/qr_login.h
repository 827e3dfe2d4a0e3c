// The QR login: a code from jslogin shown in the prompt (and drawn on
// standard error), its scan waited for, a new code when one expires.
#pragma once

#include <string>

#include "chat/login_prompt.h"
#include "chat/web/login_requests.h"

namespace tavrin::web {

// Runs inside the prompt until a code is confirmed on the phone; returns
// that login's redirect_uri.
std::string wait_for_scan(SessionCore& core, LoginRequests& requests, LoginPrompt& prompt);

}  // namespace tavrin::web
