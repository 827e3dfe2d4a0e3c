"""A virtual desktop for the window tests: Xvfb, real clicks with xdotool,
screenshots with ImageMagick."""

import os
import shutil
import subprocess
import time

TITLE = "Tavrin微信机器人"


class Desktop:
    """One Xvfb server for a group of tests."""

    def __init__(self, width=1024, height=768):
        for tool in ("Xvfb", "xdotool", "import"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is missing; the setup script installs it")
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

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
        (xdotool's own name search misses titles that are not ASCII.)"""
        deadline = time.monotonic() + timeout
        while True:
            for window in self.xdotool("search", "--onlyvisible", "--pid", str(pid)).split():
                if self.xdotool("getwindowname", window).strip() == title:
                    return window
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y):
        # No --sync: it waits for a move that never comes when the pointer is already there.
        self.xdotool("mousemove", str(x), str(y), "sleep", "0.05", "click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "20", text)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True, timeout=20)
        return path

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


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
