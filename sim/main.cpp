// tavrin-sim --scenario FILE [--port N] [--transcript FILE] [--live-hosts SESSION_HOST --cert FILE --key FILE]
// Serves the scenario on 127.0.0.1 and prints its origin once it accepts connections;
// with --live-hosts, https under the live host names (sim/README.md).
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/simulated_service.h"
#include "sim/stop_request.h"

namespace {

int usage() {
    std::cerr << "usage: tavrin-sim --scenario FILE [--port N] [--transcript FILE]"
                 " [--live-hosts SESSION_HOST --cert FILE --key FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario, transcript;
    tavrin::sim::LiveHosts live;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--scenario") {
            scenario = argv[++i];
        } else if (a == "--transcript") {
            transcript = argv[++i];
        } else if (a == "--live-hosts") {
            live.session_host = argv[++i];
        } else if (a == "--cert") {
            live.cert_file = argv[++i];
        } else if (a == "--key") {
            live.key_file = argv[++i];
        } else if (a == "--port") {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) return usage();
            port = static_cast<int>(p);
        } else {
            return usage();
        }
    }
    if (scenario.empty()) return usage();
    // The three go together: https needs the certificate and its key.
    if (live.session_host.empty() != live.cert_file.empty() || live.cert_file.empty() != live.key_file.empty())
        return usage();

    tavrin::sim::hold_stop_requests();

    try {
        tavrin::sim::SimulatedService service(tavrin::sim::SimulatedService::load_scenario(scenario));
        if (!transcript.empty()) service.set_transcript_file(transcript);
        if (!live.session_host.empty()) service.serve_live_hosts(live);
        service.start(port);
        std::cout << service.origin() << std::endl;
        tavrin::sim::wait_for_stop_request();
        service.stop();
    } catch (const tavrin::sim::ScenarioError& e) {
        std::cerr << "tavrin-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tavrin-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
