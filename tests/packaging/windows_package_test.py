"""The Windows installer and the portable zip, as a person gets them.

The installer runs silently under Wine in a prefix of the test's own (a copy
of the build's fresh one), where a person's own mobrek.txt already waits in
Documents\\Tavrin. Then: the program and the uninstaller in Program Files, the
entry in Add/Remove Programs, the Start-menu entry read back from its .lnk
file, the samples beside the person's file; the program started through the
entry shows its window and holds that folder; the zip's program starts too;
the silent uninstaller takes away the program, the entry and the key and
leaves the folder and its files.

Run by ctest: windows_package_test.py BUILD_DIR VERSION."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from desktop import BUTTONS, TITLE, Desktop, button_centre, wait_until  # noqa: E402

WINE_RUN = os.path.join(SOURCE, "tests", "support", "wine-run")
SAMPLES = os.path.join(SOURCE, "demo")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin"
ENTRY_NAME = "Tavrin微信机器人.lnk"
OWN_TEXT = "我自己写的群发文字\r\n".encode("gbk")

BUILD = VERSION = None


def read_lnk(path):
    """The target and the working directory a shell link names: the local
    base path of its link information and its WORKING_DIR string."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x02:  # HasLinkInfo
        size, header, _, _, local, _, suffix = struct.unpack_from("<7I", data, at)
        if header >= 0x24:
            local_unicode, suffix_unicode = struct.unpack_from("<2I", data, at + 28)
            target = _wide_at(data, at + local_unicode) + _wide_at(data, at + suffix_unicode)
        else:
            target = _narrow_at(data, at + local) + _narrow_at(data, at + suffix)
        at += size
    strings = {}
    wide = bool(flags & 0x80)  # IsUnicode
    for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "workdir"), (0x20, "args"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            length = count * 2 if wide else count
            raw = data[at:at + length]
            # Wine counts the terminating null too.
            strings[name] = raw.decode("utf-16-le" if wide else "gbk").rstrip("\0")
            at += length
    return target, strings.get("workdir"), strings.get("args", "")


def _narrow_at(data, at):
    return data[at:data.index(b"\0", at)].decode("gbk")


def _wide_at(data, at):
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


class WindowsPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-winpack-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.desktop = Desktop()
        cls.addClassCleanup(cls.desktop.close)
        cls.prefix = os.path.join(cls.tmp, "prefix")
        # A home of its own: a fresh prefix links Documents and the other
        # folders to the Unix home, and Wine would put desktop entries for
        # the Start menu there.
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        # Whatever still runs in the prefix ends first (cleanups run last to first).
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"], env=cls.env(), capture_output=True)
        # A real copy of the test run's fresh prefix: the installer must not write into it.
        subprocess.run(["cp", "-a", os.environ["TAVRIN_WINE_PREFIX"], cls.prefix], check=True)
        users = os.path.join(cls.prefix, "drive_c", "users")
        user = next(name for name in os.listdir(users) if name != "Public")
        cls.profile = os.path.join(users, user)
        for name in ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"):
            link = os.path.join(cls.profile, name)
            if os.path.islink(link):
                os.unlink(link)
                os.makedirs(link)
        cls.folder = os.path.join(cls.profile, "Documents", "Tavrin")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "mobrek.txt"), "wb") as f:
            f.write(OWN_TEXT)
        cls.wine("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "winemenubuilder.exe", "/t", "REG_SZ",
                 "/d", "", "/f")
        cls.programs = os.path.join(cls.prefix, "drive_c", "Program Files", "Tavrin")
        cls.entry = os.path.join(cls.profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                 ENTRY_NAME)
        installer = os.path.join(BUILD, f"Tavrin-{VERSION}-setup.exe")
        # Silent, it ends when the installation has.
        cls.installed = cls.wine(installer, "/S", check=False).returncode

    @classmethod
    def env(cls, **extra):
        env = cls.desktop.env(**extra)
        env.update({"WINEPREFIX": cls.prefix, "HOME": cls.home})
        return env

    @classmethod
    def wine(cls, *args, check=True, **kwargs):
        return subprocess.run([WINE_RUN, cls.prefix, *args], env=cls.env(), capture_output=True, check=check,
                              timeout=120, **kwargs)

    def unix_path(self, windows_path):
        drive, rest = windows_path.split(":", 1)
        self.assertEqual(drive.upper(), "C")
        return os.path.join(self.prefix, "drive_c", *[part for part in rest.split("\\") if part])

    def uninstall_key(self):
        """The values of the uninstall key, or None when there is none."""
        exported = os.path.join(self.tmp, "key.reg")
        if self.wine("reg", "export", UNINSTALL_KEY, "Z:" + exported.replace("/", "\\"), "/y",
                     check=False).returncode != 0:
            return None
        with open(exported, "rb") as f:
            text = f.read().decode("utf-16")
        values = {}
        for line in text.splitlines():
            if line.startswith('"') and '"="' in line:
                name, value = line.split('"="', 1)
                values[name[1:]] = value[:-1].replace('\\"', '"').replace("\\\\", "\\")
        return values

    def find_window(self, timeout=30.0):
        """The program's main window (by its title: the program runs as a
        Wine process that the test did not start itself)."""
        def search():
            ids = self.desktop.xdotool("search", "--onlyvisible", "--name", "Tavrin").split()
            return next((w for w in ids if self.desktop.xdotool("getwindowname", w).strip() == TITLE), None)
        return wait_until(search, timeout=timeout, interval=0.2)

    def shown(self):
        """What the screen shows, for a failure's message."""
        ids = self.desktop.xdotool("search", "--onlyvisible", "--name", "").split()
        return "windows %s; screenshot %s" % ([self.desktop.xdotool("getwindowname", w).strip() for w in ids],
                                              self.screenshot("windows-package-failure"))

    def quit(self, window):
        self.desktop.click(*button_centre(self.desktop.geometry(window), BUTTONS["退出"]))
        gone = wait_until(lambda: window not in self.desktop.xdotool("search", "--onlyvisible", "--name",
                                                                   "Tavrin").split(), timeout=20)
        self.assertTrue(gone, "the window stayed after 退出")

    def screenshot(self, name):
        shots = os.environ.get("TAVRIN_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "tavrin-screenshots")
        os.makedirs(shots, exist_ok=True)
        return self.desktop.screenshot(os.path.join(shots, name + ".png"))

    def sample(self, name):
        with open(os.path.join(SAMPLES, name), "rb") as f:
            return f.read()

    def test_install_start_and_uninstall(self):
        self.assertEqual(self.installed, 0)
        program = os.path.join(self.programs, "tavrin-bot.exe")
        with open(os.path.join(BUILD, "packaging", "windows", "stage", "tavrin-bot.exe"), "rb") as f, \
                open(program, "rb") as installed:
            self.assertEqual(installed.read(), f.read())
        self.assertTrue(os.path.isfile(os.path.join(self.programs, "uninstall.exe")))

        key = self.uninstall_key()
        self.assertIsNotNone(key, "no uninstall key")
        self.assertEqual(key.get("DisplayName"), "Tavrin微信机器人")
        self.assertEqual(key.get("DisplayVersion"), VERSION)
        self.assertEqual(key.get("UninstallString"), r'"C:\Program Files\Tavrin\uninstall.exe"')
        self.assertEqual(key.get("DisplayIcon"), r"C:\Program Files\Tavrin\tavrin-bot.exe,0")

        # The entry: the installed program, in the working folder.
        self.assertTrue(os.path.isfile(self.entry), "no Start-menu entry")
        target, workdir, args = read_lnk(self.entry)
        self.assertEqual(target, r"C:\Program Files\Tavrin\tavrin-bot.exe")
        self.assertEqual(args, "")
        self.assertIsNotNone(workdir, "the entry names no working folder")
        self.assertTrue(os.path.samefile(self.unix_path(workdir), self.folder), workdir)

        # The samples beside the person's own message file, which stays theirs.
        with open(os.path.join(self.folder, "mobrek.txt"), "rb") as f:
            self.assertEqual(f.read(), OWN_TEXT)
        for name in ("mobrek.jpg", "favicon.ico"):
            with open(os.path.join(self.folder, name), "rb") as f:
                self.assertEqual(f.read(), self.sample(name), name)

        # Started through its entry, as a click in the Start menu does: the
        # window, and the folder's lock taken in the working folder.
        lock = os.path.join(self.folder, ".tavrin-lock")
        self.assertFalse(os.path.exists(lock))
        starter = subprocess.Popen([WINE_RUN, self.prefix, "start", "/unix", self.entry], env=self.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = self.find_window()
            self.assertIsNotNone(window, "the installed program showed no window: " + self.shown())
            self.assertTrue(wait_until(lambda: os.path.exists(lock), timeout=10),
                            "the program does not run in Documents\\Tavrin")
            time.sleep(0.5)  # the log's first lines drawn, for the screenshot
            self.screenshot("windows-installed-program")
            self.quit(window)
        finally:
            if starter.poll() is None:
                starter.kill()
            starter.wait()

        # Silent, the uninstaller copies itself away and returns at once:
        # wait for what it removes.
        self.wine(os.path.join(self.programs, "uninstall.exe"), "/S")
        self.assertTrue(wait_until(lambda: not os.path.exists(self.programs), timeout=60),
                        "Program Files\\Tavrin stayed: %s" % (os.listdir(self.programs)
                                                            if os.path.exists(self.programs) else ""))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.entry), timeout=30), "the entry stayed")
        self.assertTrue(wait_until(lambda: self.uninstall_key() is None, timeout=30), "the uninstall key stayed")
        with open(os.path.join(self.folder, "mobrek.txt"), "rb") as f:
            self.assertEqual(f.read(), OWN_TEXT)
        for name in ("mobrek.jpg", "favicon.ico"):
            self.assertTrue(os.path.isfile(os.path.join(self.folder, name)), name)

    def test_portable_zip(self):
        folder = f"Tavrin-{VERSION}-windows-x86_64"
        with zipfile.ZipFile(os.path.join(BUILD, folder + ".zip")) as z:
            files = sorted(name for name in z.namelist() if not name.endswith("/"))
            self.assertEqual(files, [f"{folder}/README.txt", f"{folder}/tavrin-bot.exe"])
            with open(os.path.join(BUILD, "packaging", "windows", "stage", "tavrin-bot.exe"), "rb") as f:
                self.assertEqual(z.read(f"{folder}/tavrin-bot.exe"), f.read())
            note = z.read(f"{folder}/README.txt")
            unpacked = os.path.join(self.tmp, "unpacked")
            z.extractall(unpacked)
        self.assertTrue(note.startswith(b"\xef\xbb\xbf"), "the note lacks the byte order mark Notepad reads")
        self.assertIn(b"\r\n", note)
        self.assertIn(VERSION.encode(), note)
        # Started in its own folder, as a double click in Explorer does.
        here = os.path.join(unpacked, folder)
        shutil.copy(os.path.join(SAMPLES, "mobrek.txt"), here)
        process = subprocess.Popen([WINE_RUN, self.prefix, "tavrin-bot.exe"], cwd=here, env=self.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = self.find_window()
            self.assertIsNotNone(window, "the zip's program showed no window: " + self.shown())
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(here, ".tavrin-lock")), timeout=10))
            self.quit(window)
            self.assertEqual(process.wait(timeout=20), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    BUILD, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
