// tavrin-demo [--scenario FILE] [--transcript FILE]
//
// The program exactly as tavrin-bot runs it, with its chat client pointed at
// a simulated service on a free loopback port instead of the live one. It
// works in the current folder with the same three files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/login_dialog.h"
#include "app/standard_streams.h"
#include "app/tavrin_app.h"
#include "bundled_scenario.h"
#include "chat/web/web_chat_client.h"
#include "sim/simulated_service.h"

namespace {

// The system's own words for why `path` cannot be written: the service
// only says that it cannot. The path is taken as the service took it (in
// the command line's own encoding); the file is opened to append, so that
// nothing in it is lost.
std::string why_not_writable(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return std::strerror(EISDIR);
    errno = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fclose(file);
        return "the file cannot be opened";
    }
    return errno ? std::strerror(errno) : "the file cannot be opened";
}

int usage()
{
    std::cerr << "usage: tavrin-demo [--scenario FILE] [--transcript FILE]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    tavrin::write_standard_streams_as_bytes();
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
        if (!transcript_path.empty()) {
            try {
                service.set_transcript_file(transcript_path);
            } catch (const std::exception&) {
                std::cerr << "tavrin-demo: cannot write the transcript to " << transcript_path << ": "
                          << why_not_writable(transcript_path) << std::endl;
                return 2;
            }
        }
        // Before the service starts, so that a missing display is the one
        // thing said.
        if (!tavrin::start_toolkit(argv[0]))
            return 1;
        service.start();
        std::cerr << "tavrin-demo: simulated service at " << service.origin() << std::endl;

        static tavrin::LoginDialogPrompt prompt;
        static const std::string origin = service.origin();
        static tavrin::WebChatClient client(origin, prompt);
        int status = tavrin::run_tavrin(argv[0], client);
        service.stop();
        return status;
    } catch (const tavrin::sim::ScenarioError& e) {
        std::cerr << "tavrin-demo: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tavrin-demo: " << e.what() << std::endl;
        return 1;
    }
}
