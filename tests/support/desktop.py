"""A virtual desktop for the window tests: Xvfb, real clicks with xdotool,
screenshots with ImageMagick. The Windows build's programs (`….exe`) run
under Wine on it, each group of tests in a Wine prefix of its own."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

TITLE = "Tavrin微信机器人"

# The Windows build's tests say how to run its programs: tests/support/wine-run
# and the fresh prefix that the test run made (ctest sets both).
WINE_RUN = os.environ.get("TAVRIN_WINE_RUN", "")
WINE_PREFIX = os.environ.get("TAVRIN_WINE_PREFIX", "")
WINDOWS = bool(WINE_RUN)
# tests/support/window_texts_windows.cpp: what Windows holds of the windows.
WINDOW_TEXTS = os.environ.get("TAVRIN_WINDOW_TEXTS", "")


class WinePrefix:
    """A Wine prefix of one group of tests' own, with a wineserver of its
    own, so that groups run side by side, each on a display of its own, and
    what one installs or trusts stays its own: the test run's fresh prefix,
    its 700 MB of files shared through hard links, but for the registry.
    The server writes a registry file that has more than one link in place
    (it keeps the links), which would change the fresh prefix and every
    other copy: each copy has its registry files to itself."""

    def __init__(self):
        if not (WINE_PREFIX and os.path.isdir(WINE_PREFIX)):
            raise RuntimeError("no Wine prefix in TAVRIN_WINE_PREFIX: %r" % WINE_PREFIX)
        self.dir = tempfile.mkdtemp(prefix="tavrin-wine-")
        self.path = os.path.join(self.dir, "prefix")
        subprocess.run(["cp", "-al", WINE_PREFIX, self.path], check=True)
        for name in os.listdir(self.path):
            if name.endswith(".reg"):
                os.unlink(os.path.join(self.path, name))
                shutil.copy2(os.path.join(WINE_PREFIX, name), os.path.join(self.path, name))

    def command(self, args):
        return [WINE_RUN, self.path, *args]

    def close(self):
        # The server ends with every program of the prefix still running.
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.path),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


def command(args, wine):
    """The command that runs a program: a Windows one under Wine. wine-run
    ends in exec and Wine runs the program in the process it was started
    as, so the process that this command starts is the Windows program's
    own: its id is the window's _NET_WM_PID, it ends when the program ends
    and its status is the program's."""
    return wine.command(args) if args[0].endswith(".exe") else list(args)


class Desktop:
    """One Xvfb server for a group of tests."""

    def __init__(self, width=1024, height=768):
        for tool in ("Xvfb", "xdotool", "import"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is missing; the setup script installs it")
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            # -noreset: by default the server resets when its last client leaves, and a
            # program that connects during the reset loses its display.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.wine = WinePrefix() if WINDOWS else None

    def env(self, **extra):
        env = dict(os.environ)
        env.update({"DISPLAY": self.display, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
        env.update(extra)
        return env

    def xdotool(self, *args, timeout=10):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                              timeout=timeout).stdout

    def find_window(self, pid, title=TITLE, timeout=30.0):
        """The id of the process's visible window with that title, or None.
        (xdotool's own name search misses titles that are not ASCII.) Wine
        too names its windows and gives them the process's id."""
        deadline = time.monotonic() + timeout
        while True:
            if not _alive(pid):
                return None
            for window in self.xdotool("search", "--onlyvisible", "--pid", str(pid)).split():
                if self.xdotool("getwindowname", window).strip() == title:
                    return window
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def shows(self, pid, window):
        """Whether the process's window is still on the screen."""
        return window in self.xdotool("search", "--onlyvisible", "--pid", str(pid)).split()

    def geometry(self, window):
        """(x, y, width, height) of a window's client area on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        shown = [int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])]
        if not (self.wine and WINDOW_TEXTS):
            return tuple(shown)
        # Wine draws a frame of its own around some windows (the X window is
        # the whole window then) and not around others (the X window is the
        # client area): Windows says which, where the test run gives
        # window-texts.exe.
        def client():
            for seen in self.window_texts():
                if shown in (seen["rect"], seen["client"]):
                    return tuple(seen["client"])
            return None
        area = wait_until(client, timeout=10)
        if not area:
            raise AssertionError("Windows shows no window at %s" % shown)
        return area

    def click(self, x, y):
        # No --sync: it waits for a move that never comes when the pointer is already there.
        self.xdotool("mousemove", str(x), str(y), "sleep", "0.05", "click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "20", text)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True, timeout=20)
        return path

    def command(self, args):
        return command(args, self.wine)

    def window_texts(self):
        """Windows' own view of its visible top-level windows (their class,
        title, client area and controls with their texts), as
        window_texts_windows.cpp prints it: the texts as the program holds
        them, which a screenshot shows only as pixels."""
        run = subprocess.run(self.command([WINDOW_TEXTS]), env=self.env(), capture_output=True, timeout=60,
                             check=True)
        return [json.loads(line) for line in run.stdout.decode("utf-8").splitlines() if line.strip()]

    def close(self):
        if self.wine:
            self.wine.close()
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()


BUTTONS = {"自动回复": 0, "遍发好友": 1, "遍发群": 2, "退出": 3}


class ProgramRun:
    """One run of a program in a working folder of its own, holding the
    data files from `data` (the message file given as bytes, None for
    none; the icon likewise, True for the one in `data`). The folder is
    named `folder` when given, inside a temporary one."""

    def __init__(self, desktop, args, data, message, icon=True, env=None, shots=None, prepare=None, folder=None):
        self.desktop = desktop
        self.base = tempfile.mkdtemp(prefix="tavrin-run-")
        self.dir = os.path.join(self.base, folder) if folder else self.base
        os.makedirs(self.dir, exist_ok=True)
        self.shots = shots or os.path.join(tempfile.gettempdir(), "tavrin-screenshots")
        shutil.copy(os.path.join(data, "mobrek.jpg"), self.dir)
        if icon is True:
            shutil.copy(os.path.join(data, "favicon.ico"), self.dir)
        elif icon is not None:
            with open(os.path.join(self.dir, "favicon.ico"), "wb") as f:
                f.write(icon)
        if message is not None:
            with open(os.path.join(self.dir, "mobrek.txt"), "wb") as f:
                f.write(message)
        if prepare:
            prepare(self.dir)
        self.out = open(os.path.join(self.dir, "stdout"), "wb")
        self.err = open(os.path.join(self.dir, "stderr"), "wb")
        self.process = subprocess.Popen(desktop.command(args), cwd=self.dir, env=desktop.env(**(env or {})),
                                        stdout=self.out, stderr=self.err)
        self.geometry = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def wait_window(self, title=TITLE, timeout=30.0):
        window = self.desktop.find_window(self.process.pid, title=title, timeout=timeout)
        assert window, "the window never showed: %s %s" % (self.process.poll(), self.stderr())
        if title == TITLE:
            self.geometry = self.desktop.geometry(window)
        return window

    def click(self, label):
        self.desktop.click(*button_centre(self.geometry, BUTTONS[label]))

    def stderr(self):
        self.err.flush()
        with open(self.path("stderr"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.path("stdout"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def screenshot(self, name):
        os.makedirs(self.shots, exist_ok=True)
        return self.desktop.screenshot(os.path.join(self.shots, name + ".png"))

    def finish(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.base, ignore_errors=True)


class DesktopTest(unittest.TestCase):
    """Tests that share one virtual desktop per class. Subclasses say how to
    start their program: `run_class(desktop, **kwargs)` -> ProgramRun."""

    run_class = None

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def start(self, **kwargs):
        run = type(self).run_class(self.desktop, **kwargs)
        self.addCleanup(run.finish)
        return run

    def exit_cleanly(self, run):
        run.click("退出")
        self.assertEqual(run.wait_exit(), 0)


def _alive(pid):
    """False once the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


# How much slower than the optimised build the one under test runs (the
# sanitizer legs say so); more than 1 means: check no times at all.
SLOWDOWN = float(os.environ.get("TAVRIN_TEST_SLOWDOWN", "1"))
# Exit within a second is the program's promise, timed by its benchmark
# (bench/soak.py); a test only checks that it is not far off, with room for
# a machine busy with other work.
EXIT_BOUND = 5.0


def check_prompt_exit(test, clicked):
    """The program has ended after a click on 退出 at `clicked`: not before
    the exit's own half second, and in the optimised build not far past the
    promised second."""
    elapsed = time.monotonic() - clicked
    test.assertGreaterEqual(elapsed, 0.45)
    if SLOWDOWN <= 1:
        test.assertLess(elapsed, EXIT_BOUND)


def button_centre(geometry, index):
    """Where to click the index-th of the four buttons, from the window's
    geometry: the row takes a sixth of the height and four equal shares of
    the width, inside borders of 5 pixels."""
    x, y, width, height = geometry
    row_height = (height - 20) / 6
    share = (width - 10) / 4
    return int(x + 5 + share * index + share / 2), int(y + 5 + row_height / 2)


def content_point(geometry):
    x, y, width, height = geometry
    return int(x + width / 2), int(y + height * 0.6)
