// tavrin-demo [--scenario FILE] [--transcript FILE]
//
// The program exactly as tavrin-bot runs it, with its chat client pointed at
// a simulated service on a free loopback port instead of the live one. It
// works in the current folder with the same three files.
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/login_dialog.h"
#include "app/tavrin_app.h"
#include "bundled_scenario.h"
#include "chat/web_chat_client.h"
#include "sim/simulated_service.h"

namespace {

int usage()
{
    std::cerr << "usage: tavrin-demo [--scenario FILE] [--transcript FILE]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenario_path, transcript_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--scenario" || arg == "--transcript") && i + 1 < argc)
            (arg == "--scenario" ? scenario_path : transcript_path) = argv[++i];
        else
            return usage();
    }

    try {
        nlohmann::json scenario = scenario_path.empty() ? nlohmann::json::parse(kBundledScenario)
                                                        : tavrin::sim::SimulatedService::load_scenario(scenario_path);
        static tavrin::sim::SimulatedService service(scenario);
        if (!transcript_path.empty())
            service.set_transcript_file(transcript_path);
        service.start();
        std::cerr << "tavrin-demo: simulated service at " << service.origin() << std::endl;

        static tavrin::LoginDialogPrompt prompt;
        static tavrin::WebChatClient client(service.origin(), prompt);
        int status = tavrin::run_tavrin(argv[0], client);
        service.stop();
        return status;
    } catch (const tavrin::sim::ScenarioError& e) {
        std::cerr << "tavrin-demo: " << e.what() << std::endl;
        return 2;
    }
}
