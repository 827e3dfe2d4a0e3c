// tavrin-bot: the program for a real account, on the live service.
#include "app/login_dialog.h"
#include "app/tavrin_app.h"
#include "chat/deferred_chat_client.h"
#include "chat/web_client_module.h"

int main(int, char** argv)
{
    static tavrin::LoginDialogPrompt prompt;
    static tavrin::DeferredChatClient client([] { return tavrin::load_web_client("", prompt); });
    return tavrin::run_tavrin(argv[0], client);
}
