// tavrin-bot: the program for a real account, on the live service.
#include "app/login_dialog.h"
#include "app/tavrin_app.h"
#include "chat/web/web_chat_client.h"

int main(int, char** argv)
{
    static tavrin::LoginDialogPrompt prompt;
    // Built for the live hosts; its network set-up waits for the window's
    // first paint (ChatClient::prepare).
    static tavrin::WebChatClient client("", prompt);
    return tavrin::run_tavrin(argv[0], client);
}
