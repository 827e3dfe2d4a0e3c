// window-probe [--then COMMAND] [--settle-ms N] [--timeout-ms N] [--child-output FILE] [--title TITLE]
//              -- PROGRAM [ARGS...]
//
// Starts PROGRAM on $DISPLAY and reports, on stdout:
//   mapped_ms=T window=0xID   time from fork to the first top-level window of
//                             the child being mapped (MapNotify on the root);
//                             with --title, to the first top-level window
//                             mapped since the fork whose title is TITLE,
//                             whichever process owns it (under Wine the
//                             window belongs to a process PROGRAM starts, and
//                             Wine's own windows are override-redirect)
//   maxrss_kb=K               the child's peak resident set, from wait4, after
//                             COMMAND (run with WINDOW_ID and CHILD_PID set) or
//                             the settle time has passed and SIGTERM ended it
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

long window_pid(Display* dpy, Window w)
{
    static Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// The window's title as UTF-8: _NET_WM_NAME, else WM_NAME.
std::string window_title(Display* dpy, Window w)
{
    static Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    static Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    for (Atom name : {net_wm_name, XA_WM_NAME}) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(dpy, w, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            if (format == 8 && (type == utf8 || type == XA_STRING))
                title.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        if (!title.empty())
            return title;
    }
    return {};
}

int ignore_errors(Display*, XErrorEvent*)
{
    return 0;  // a window may be gone by the time its property is read
}

}  // namespace

int main(int argc, char** argv)
{
    std::string then, child_output, title;
    long settle_ms = 1000, timeout_ms = 30000;
    int i = 1;
    for (; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--then") && i + 1 < argc)
            then = argv[++i];
        else if (!std::strcmp(argv[i], "--settle-ms") && i + 1 < argc)
            settle_ms = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--child-output") && i + 1 < argc)
            child_output = argv[++i];
        else if (!std::strcmp(argv[i], "--title") && i + 1 < argc)
            title = argv[++i];
        else if (!std::strcmp(argv[i], "--timeout-ms") && i + 1 < argc)
            timeout_ms = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--")) {
            ++i;
            break;
        } else
            break;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: window-probe [--then COMMAND] [--settle-ms N] [--timeout-ms N] [--child-output FILE] "
                             "[--title TITLE] -- PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "window-probe: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    const auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(ConnectionNumber(dpy));
        if (!child_output.empty()) {
            int fd = open(child_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        execvp(argv[i], argv + i);
        std::perror("window-probe: exec");
        _exit(127);
    }

    Window mapped = 0;
    double mapped_ms = -1;
    // With --title: windows mapped without the title yet, watched for it;
    // a window named after it is mapped counts from its MapNotify.
    std::map<Window, double> untitled;
    const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
    while (!mapped && Clock::now() < deadline) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            const double now_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!title.empty()) {
                Window w = 0;
                double at = now_ms;
                if (ev.type == MapNotify) {
                    w = ev.xmap.window;
                    XSelectInput(dpy, w, PropertyChangeMask);
                    untitled[w] = now_ms;
                } else if (ev.type == PropertyNotify && untitled.count(ev.xproperty.window)) {
                    w = ev.xproperty.window;
                    at = untitled[w];
                } else if (ev.type == UnmapNotify || ev.type == DestroyNotify) {
                    untitled.erase(ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window);
                }
                if (w && window_title(dpy, w) == title) {
                    mapped = w;
                    mapped_ms = at;
                    break;
                }
                continue;
            }
            if (ev.type != MapNotify || ev.xmap.override_redirect)
                continue;
            if (window_pid(dpy, ev.xmap.window) == child) {
                mapped = ev.xmap.window;
                mapped_ms = now_ms;
                break;
            }
        }
        if (mapped)
            break;
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "window-probe: the program ended before showing a window\n");
            return 1;
        }
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 20);
    }
    if (!mapped) {
        std::fprintf(stderr, "window-probe: no window within %ld ms\n", timeout_ms);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    }
    std::printf("mapped_ms=%.1f window=0x%lx window_pid=%ld child_pid=%ld\n", mapped_ms, mapped,
                window_pid(dpy, mapped), static_cast<long>(child));
    std::fflush(stdout);

    int then_status = 0;
    if (!then.empty()) {
        setenv("WINDOW_ID", std::to_string(mapped).c_str(), 1);
        setenv("CHILD_PID", std::to_string(child).c_str(), 1);
        then_status = std::system(then.c_str());
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    }

    kill(child, SIGTERM);
    int status = 0;
    rusage ru{};
    for (int waited = 0; wait4(child, &status, WNOHANG, &ru) == 0; ++waited) {
        if (waited == 250)
            kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("maxrss_kb=%ld\n", ru.ru_maxrss);
    if (!then.empty() && then_status != 0) {
        std::fprintf(stderr, "window-probe: the --then command failed (status %d)\n", then_status);
        return 1;
    }
    return 0;
}
