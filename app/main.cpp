// tavrin-bot: the program for a real account.
#include "app/tavrin_app.h"
#include "chat/unavailable_chat_client.h"

int main(int, char** argv)
{
    static tavrin::UnavailableChatClient client;
    return tavrin::run_tavrin(argv[0], client);
}
