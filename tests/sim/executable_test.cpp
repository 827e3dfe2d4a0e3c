// tavrin-sim, the executable, as a test harness or the demo's scripts start
// it on Linux: started with fork and exec, stopped with SIGTERM. (On Windows
// Ctrl+C stops it, a console event that only a process sharing its console
// can send: not a case these tests make.)
#include "tests/sim/sim_fixture.h"

#include <csignal>
#include <fstream>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace simtest;

class Executable : public ::testing::Test {
protected:
    TempDir dir;

    struct Run {
        pid_t pid = -1;
        int out = -1, err = -1;
    };

    // Runs the simulator with its standard output and error on two pipes; the parent closes the
    // write ends, so a read sees EOF once the child has gone.
    Run spawn(const std::vector<std::string>& args) {
        int out[2], err[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        Run r;
        r.pid = ::fork();
        if (r.pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv;
            std::string exe = TAVRIN_SIM_EXE;
            argv.push_back(exe.data());
            // execv takes char*, so the arguments are copied into strings it may point into.
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        r.out = out[0];
        r.err = err[0];
        return r;
    }

    // Reads one line, or until EOF, within a bounded wait.
    static std::string read_line(int fd) {
        std::string line;
        char c;
        // Only quiet polls count: 100 of 100 ms each, about ten seconds with no byte coming,
        // however long the line takes.
        for (int waited = 0; waited < 100;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                ++waited;
                continue;
            }
            // End of file, a failed read or the newline ends the line; the newline is not kept.
            if (::read(fd, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    static int wait_exit(pid_t pid) {
        // Polls every 50 ms for about five seconds: the exit code, -1 for an end by signal, or -2
        // where the child had to be killed.
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ::usleep(50000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
    }
};

TEST_F(Executable, PrintsItsOriginServesAndStopsOnSigterm) {
    std::string scenario = dir.write("s.json", base_scenario().dump());
    std::string transcript = (dir.path / "t.jsonl").string();
    Run r = spawn({"--scenario", scenario, "--transcript", transcript});
    // The first line on standard output is the origin to use.
    std::string origin = read_line(r.out);
    ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
    httplib::Client c(origin);
    auto res = c.Get("/nowhere");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    ::kill(r.pid, SIGTERM);
    EXPECT_EQ(wait_exit(r.pid), 0);
    std::ifstream in(transcript);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The one request, to /nowhere, is the first event in the transcript, which is still there
    // after SIGTERM.
    EXPECT_EQ(json::parse(line)["event"], "rejected");
    ::close(r.out);
    ::close(r.err);
}

TEST_F(Executable, ABadScenarioEndsItWithTheKeyOnStandardError) {
    json sc = base_scenario();
    sc["incoming"] = json::array({{{"after", 5}}});
    Run r = spawn({"--scenario", dir.write("bad.json", sc.dump())});
    // Exit code 2 for a scenario that fails its check, before any origin is printed.
    EXPECT_EQ(wait_exit(r.pid), 2);
    std::string err = read_line(r.err);
    EXPECT_NE(err.find("incoming[0].after"), std::string::npos) << err;
    EXPECT_EQ(read_line(r.out), "");
    ::close(r.out);
    ::close(r.err);
}
