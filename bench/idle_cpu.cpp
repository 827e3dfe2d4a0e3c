// CPU spent by the client while it dispatches with no traffic: the long
// polls of synccheck held by the service (its default hold of 25 s) and
// nothing else. The service runs in a child process, so that this process's
// rusage is the client's alone.
//
// bench-idle-cpu [--seconds N]   (default 60)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench/bench_common.h"

using namespace bench;

namespace {

// Sums user and system time into milliseconds; for example, a utime of 1 s 250000 us and a stime
// of 0 s 500000 us give 1250 + 500 = 1750 ms.
double cpu_ms(const rusage& r)
{
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

// Reads the CPU clock of one thread through its pthread handle. It returns NaN if either the clock
// id or the clock reading fails, so a failure shows as NaN in the dispatch thread's figures rather
// than as zero.
double thread_cpu_ms(std::thread& t)
{
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return NAN;
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The service in a child: writes its origin to `report`, runs until `control` closes.
[[noreturn]] void serve(int report, int control)
{
    // The try spans everything from building the service to stopping it, so any exception becomes
    // exit status 1 with its message on stderr.
    try {
        tavrin::sim::SimulatedService svc(scenario_with_friends(3));
        svc.start();
        svc.confirm_scan();
        // The trailing newline is what ends the parent's byte-by-byte read of the origin.
        std::string origin = svc.origin() + "\n";
        if (write(report, origin.data(), origin.size()) < 0)
            _exit(1);
        close(report);
        char c;
        // The parent never writes to this pipe. The loop ends when the parent closes its write end
        // (read returns 0) or on an error.
        while (read(control, &c, 1) > 0) {
        }
        svc.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "service: %s\n", e.what());
        _exit(1);
    }
    // _exit keeps the forked copy from running exit-time handlers or flushing stdio buffers
    // inherited from the parent.
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = number_option(argc, argv, "--seconds", 60);
    FILE* out = take_report_stream();

    // The up pipe carries the origin from child to parent. The ctl pipe carries no data: its write
    // end staying open is what keeps the child serving.
    int up[2], ctl[2];
    if (pipe(up) != 0 || pipe(ctl) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        // The child must drop its copy of ctl's write end, or its own read would never see end of
        // file.
        close(up[0]);
        close(ctl[1]);
        serve(up[1], ctl[0]);
    }
    // The parent drops up's write end so that, if the child exits before reporting, the read below
    // sees end of file instead of blocking.
    close(up[1]);
    close(ctl[0]);
    std::string origin;
    char c;
    while (read(up[0], &c, 1) == 1 && c != '\n')
        origin += c;
    close(up[0]);
    // An empty origin means end of file or an error came before any byte, so the child never
    // reported.
    if (origin.empty()) {
        std::fprintf(out, "idle CPU: the service did not start\n");
        return 1;
    }

    const std::string dir = scratch_dir("idle");
    double proc_ms = 0, loop_ms = 0, wall_ms = 0;
    {
        Dispatching run(origin, dir);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the login's own work
        rusage r0{}, r1{};
        // The rusage, thread clock and wall clock are each read before and after the same sleep,
        // so all three deltas cover one interval. RUSAGE_SELF counts every thread of this process;
        // the thread clock counts only the dispatch loop.
        getrusage(RUSAGE_SELF, &r0);
        double t0 = thread_cpu_ms(run.loop_thread());
        auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        getrusage(RUSAGE_SELF, &r1);
        double t1 = thread_cpu_ms(run.loop_thread());
        wall_ms = ms_since(w0, Clock::now());
        proc_ms = cpu_ms(r1) - cpu_ms(r0);
        loop_ms = t1 - t0;
        // The readings are taken before stop, so shutdown work is not counted. The scope ends run
        // before the child is told to quit.
        run.stop();
    }
    // Closing the last write end of ctl gives the child end of file, so it stops the service and
    // exits; waitpid then reaps it.
    close(ctl[1]);
    int status = 0;
    waitpid(child, &status, 0);

    // For example, 120 ms of CPU over 60000 ms of wall time is 0.2 % of one core. This gives 0.2 /
    // 0.5 = 0.4 of the target, which counts as met.
    const double proc_pct = 100.0 * proc_ms / wall_ms, loop_pct = 100.0 * loop_ms / wall_ms;
    std::fprintf(out, "== 5. CPU while dispatching with no traffic ==\n");
    std::fprintf(out, "machine: %s\n", machine_note().c_str());
    std::fprintf(out,
                 "method: real WebChatClient logged in, dispatch loop running against the service (default hold_ms 25000)\n"
                 "        in a child process; getrusage(RUSAGE_SELF) of the client's process and the CPU clock of the\n"
                 "        dispatch thread over %.1f s of wall time, starting 2 s after login\n",
                 wall_ms / 1000.0);
    std::fprintf(out, "client process: %.2f ms CPU = %.4f %% of one core\n", proc_ms, proc_pct);
    std::fprintf(out, "dispatch thread: %.2f ms CPU = %.4f %% of one core\n", loop_ms, loop_pct);
    std::fprintf(out, "ratio: %.4f %% / 0.5 %% = %.3f of the target; target <= 0.5 %% of one core: %s\n", proc_pct,
                 proc_pct / 0.5, proc_pct <= 0.5 ? "met" : "MISSED");
    std::fprintf(out, "RESULT idle_cpu seconds=%.1f process_pct=%.4f thread_pct=%.4f\n", wall_ms / 1000.0, proc_pct,
                 loop_pct);
    std::filesystem::remove_all(dir);
    return 0;
}
