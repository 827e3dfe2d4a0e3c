// tavrin-sim --scenario FILE [--port N] [--transcript FILE]
// Serves the scenario on 127.0.0.1 and prints its origin once it accepts connections.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/simulated_service.h"

namespace {

int usage() {
    std::cerr << "usage: tavrin-sim --scenario FILE [--port N] [--transcript FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario, transcript;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--scenario") {
            scenario = argv[++i];
        } else if (a == "--transcript") {
            transcript = argv[++i];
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

    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        tavrin::sim::SimulatedService service(tavrin::sim::SimulatedService::load_scenario(scenario));
        if (!transcript.empty()) service.set_transcript_file(transcript);
        service.start(port);
        std::cout << service.origin() << std::endl;
        int sig = 0;
        sigwait(&stop_signals, &sig);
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
