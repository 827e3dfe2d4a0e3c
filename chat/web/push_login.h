// The push login: with the account's uin and the cookies of its last login,
// the service is asked to have the phone confirm a new login, and the login
// of the uuid it hands out is polled as a scanned code's is. No code to scan.
#pragma once

#include <optional>
#include <string>

#include "chat/login_prompt.h"
#include "chat/web/kept_login_state.h"
#include "chat/web/login_requests.h"

namespace tavrin::web {

struct PushOutcome {
    // Set once the person confirmed on the phone: the login's redirect_uri.
    std::optional<std::string> redirect_uri;
    // The service refused the push: the kept cookies no longer serve.
    bool refused = false;
};

// Runs inside the prompt. Imports the kept cookies into the jar and asks;
// the prompt says to confirm on the phone once the service took the
// request. Not confirmed within the settings' patience, expired, refused or
// not asked at all (the service could not be reached, an answer that could
// not be read): no redirect, and the QR login is the way left. Raises only
// a cancel or a stop.
PushOutcome push_login(SessionCore& core, LoginRequests& requests, LoginPrompt& prompt, const KeptLoginState& kept);

}  // namespace tavrin::web
