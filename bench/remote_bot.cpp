// The program exactly as tavrin-bot assembles it, with its client pointed at
// the origin in TAVRIN_BENCH_ORIGIN (a tavrin-sim process on loopback), so
// that the program's memory can be measured without a service inside it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/login_dialog.h"
#include "app/tavrin_app.h"
#include "chat/web/web_chat_client.h"

int main(int, char** argv)
{
    const char* origin = std::getenv("TAVRIN_BENCH_ORIGIN");
    if (!origin || std::string(origin).rfind("http://127.0.0.1:", 0) != 0) {
        std::cerr << "bench-remote-bot: set TAVRIN_BENCH_ORIGIN to http://127.0.0.1:PORT" << std::endl;
        return 2;
    }
    static tavrin::LoginDialogPrompt prompt;
    static const std::string where = origin;
    static tavrin::WebChatClient client(where, prompt);
    return tavrin::run_tavrin(argv[0], client);
}
