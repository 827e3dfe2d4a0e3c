// The one thing the web client's module (tavrin-web.so) exports: a way to
// make the client. See chat/web_client_module.h.
#include "chat/web_chat_client.h"

extern "C" __attribute__((visibility("default"))) tavrin::ChatClient* tavrin_new_web_client(
    const char* origin, tavrin::LoginPrompt* prompt, const char* state_path)
{
    try {
        return new tavrin::WebChatClient(origin, *prompt, state_path);
    } catch (...) {
        return nullptr;  // nothing may unwind into the program that loaded us
    }
}
