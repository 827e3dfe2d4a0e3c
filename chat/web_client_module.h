// The web client, loaded from a module of its own.
//
// The client needs libcurl and TLS, whose libraries cost a program as much
// start-up time as the whole rest of it. Kept in `tavrin-web.so` beside the
// program (in lib/tavrin/ next to its bin/), they are loaded when the client
// is made, which the program leaves until its window has shown (see
// DeferredChatClient).
#pragma once

#include <memory>
#include <string>

#include "chat/chat_client.h"
#include "chat/login_prompt.h"

namespace tavrin {

// A WebChatClient (see chat/web_chat_client.h) for `origin`, made by the
// module. Raises std::runtime_error when the module cannot be found or
// loaded, naming the file and why.
std::unique_ptr<ChatClient> load_web_client(const std::string& origin, LoginPrompt& prompt,
                                            const std::string& state_path = ".tavrin-login");

// Where the module is looked for: lib/tavrin/tavrin-web.so beside the
// folder of the running program.
std::string web_client_module_path();

}  // namespace tavrin
