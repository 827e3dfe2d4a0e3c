"""Days of running, in the real window: a log that keeps within its bound
however much is written to it, one copy of the program per working folder,
and a folder where nothing can be kept."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from window_test import ALICE, BOB, BOT, DATA, FILE_TEXT, SCRIPTED_BOT, SELF, SHOTS, Bot, WindowTest
from desktop import ProgramRun, check_prompt_exit, wait_until  # noqa: E402  (window_test puts the support folder on the path)

LOG_CHARACTERS = 1_000_000  # the most characters the log keeps
LOG_LINES = 10_000          # the most lines it keeps
TITLE = "Tavrin微信机器人"
PLAIN_USER = 65534  # who the program runs as where the tests run as root


class LogBound(WindowTest):
    """A flood of large writes (2,000 broadcast lines of a 5 KB notice, made as
    fast as the window takes them) leaves the newest text, at most the bound,
    cut at the start of a line, and exit as prompt as ever."""

    NOTICE_LINE = "各位好友：本周六晚上六点在老地方聚餐，请大家准时到场，有事请提前告知。"
    CASES = [
        # Short lines: the bound in lines is reached first.
        ("many_lines", "发送给:阿丽 信息: " + "\n".join([NOTICE_LINE] * 28)),
        # Long lines: the bound in characters is reached first.
        ("long_lines", "发送给:阿丽 信息: " + "\n".join(["x" * 1900] * 5)),
    ]
    WRITES = 2000

    def test_two_thousand_large_writes_keep_the_newest_within_the_bound(self):
        for name, text in self.CASES:
            with self.subTest(name):
                bot = self.start(script={"log_flood": {"count": self.WRITES, "text": text}})
                window = bot.wait_window()
                writes = ["\n\n%d:%s" % (i, text) for i in range(self.WRITES)]
                self.assertTrue(wait_until(lambda: (bot.log() or "").endswith(writes[-1]), timeout=120),
                                (bot.log() or "")[-80:])
                # The state may have been taken between the last append and the
                # cut that follows it in the same step of the loop: the log as
                # it stays is the one that counts.
                within = lambda log: len(log) <= LOG_CHARACTERS and log.count("\n") + 1 <= LOG_LINES  # noqa: E731
                self.assertTrue(wait_until(lambda: within(bot.log()), timeout=5),
                                (len(bot.log()), bot.log().count("\n") + 1))
                log = bot.log()
                whole = FILE_TEXT + "".join(writes)
                # The newest text, in order, from the start of a line on; and no
                # more was dropped than the keeping needs.
                self.assertTrue(whole.endswith(log))
                self.assertEqual(whole[len(whole) - len(log) - 1], "\n")
                self.assertTrue(len(log) > LOG_CHARACTERS / 2 or log.count("\n") > LOG_LINES / 2,
                                (len(log), log.count("\n")))
                bot.screenshot("log-bound-" + name)
                clicked = time.monotonic()
                bot.click("退出")
                # Exit as the person sees it: the window goes once the pause
                # is over. The process's own teardown comes after (under a
                # sanitizer, its leak check over the heap among it).
                self.assertTrue(wait_until(lambda: not bot.desktop.shows(bot.process.pid, window),
                                           timeout=60, interval=0.01))
                check_prompt_exit(self, clicked)
                self.assertEqual(bot.wait_exit(timeout=60), 0)
                self.assertTrue(bot.log().endswith(writes[-1] + "\n 退出"))


class SecondCopy:
    """Another start of a program in a working folder that one runs in."""

    def __init__(self, desktop, folder, binary):
        self.dir = tempfile.mkdtemp(prefix="tavrin-second-")
        self.out = open(os.path.join(self.dir, "stdout"), "wb")
        self.err = open(os.path.join(self.dir, "stderr"), "wb")
        self.process = subprocess.Popen([binary], cwd=folder, env=desktop.env(), stdout=self.out, stderr=self.err)

    def stderr(self):
        self.err.flush()
        with open(os.path.join(self.dir, "stderr"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def finish(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class FolderBot(Bot):
    """The bot around the scripted client, with more files in its working
    folder before it starts."""

    def __init__(self, desktop, script=None, files=None):
        def prepare(folder):
            with open(os.path.join(folder, "script.json"), "w") as f:
                json.dump(script or {}, f, ensure_ascii=False)
            for name, data in (files or {}).items():
                with open(os.path.join(folder, name), "w") as f:
                    f.write(data)

        self.script, self.calls_file, self.state_file = "script.json", "calls.jsonl", "state.json"
        ProgramRun.__init__(self, desktop, [SCRIPTED_BOT, self.script, self.calls_file, self.state_file], DATA,
                            FILE_TEXT.encode(), shots=SHOTS, prepare=prepare)


class OneCopyPerFolder(WindowTest):
    run_class = FolderBot
    SCRIPT = {"friends": [SELF, ALICE, BOB], "groups": [SELF, {"UserName": "@@g1", "NickName": "饭团"}],
              "refuse_sends_to": {"@bob": 1204}}

    def test_a_second_start_in_the_folder_says_so_and_leaves_the_first_untouched(self):
        # A copy killed while it wrote left its temporary file, tokens and all:
        # the first start removes it, and only it, not a person's own copy.
        first = self.start(script=self.SCRIPT, files={".tavrin-login.tavrin-temp-K1ll3d": "tokens",
                                                      ".tavrin-login.backup": "a copy of the person's own"})
        first.wait_window()
        self.assertFalse(os.path.exists(first.path(".tavrin-login.tavrin-temp-K1ll3d")))
        self.assertTrue(os.path.exists(first.path(".tavrin-login.backup")))
        self.assertEqual(first.log(), FILE_TEXT)

        # The first keeps a record of a broadcast that one friend refused ...
        first.click("遍发好友")
        self.assertTrue(wait_until(lambda: (first.log() or "").endswith("结束：已发送 1/2，1 个失败")), first.log())
        with open(first.path(".tavrin-broadcast"), "rb") as f:
            record = f.read()
        log = first.log()
        # ... and, as far as a second copy can tell, writes a file of its own now.
        with open(first.path(".tavrin-login.tavrin-temp-Wr1t3s"), "w") as f:
            f.write("being written")

        second = SecondCopy(self.desktop, first.dir, BOT)
        self.addCleanup(second.finish)
        box = self.desktop.find_window(second.process.pid, title=TITLE, timeout=30)
        self.assertTrue(box, second.stderr())
        first.screenshot("second-copy")
        self.assertEqual(second.stderr(),
                         "tavrin: another copy of the program runs in this folder already; this one ends\n")
        x, y, width, height = self.desktop.geometry(box)
        self.desktop.click(x + width // 2, y + height - 17)  # OK
        self.assertEqual(second.process.wait(timeout=10), 1)

        # The first is as it was, and goes on.
        with open(first.path(".tavrin-broadcast"), "rb") as f:
            self.assertEqual(f.read(), record)
        self.assertTrue(os.path.exists(first.path(".tavrin-login.tavrin-temp-Wr1t3s")))
        self.assertFalse(os.path.exists(first.path(".tavrin-login")))
        self.assertEqual(first.log(), log)
        self.assertIsNone(first.process.poll())
        first.click("遍发群")
        self.assertTrue(wait_until(lambda: (first.log() or "").endswith("遍发群结束：已发送 1/1")), first.log())
        self.exit_cleanly(first)

    def test_copies_in_different_folders_run_side_by_side(self):
        one = self.start(script=self.SCRIPT)
        other = self.start(script=self.SCRIPT)
        one.wait_window()
        window = other.wait_window()
        self.assertEqual((one.process.poll(), other.process.poll()), (None, None))
        # Both are centred: the other moves aside before its buttons are clicked.
        self.desktop.xdotool("windowmove", window, "0", "0")
        self.assertTrue(wait_until(lambda: self.desktop.geometry(window)[:2] == (0, 0)))
        other.geometry = self.desktop.geometry(window)
        self.exit_cleanly(one)
        self.exit_cleanly(other)


class ForeignLockBot(FolderBot):
    """The bot in a folder where someone else's `.tavrin-lock` stands: a
    file of another user, or a symbolic link; the folder the bot's own, or
    another user's."""

    def __init__(self, desktop, lock, folder_ours=True):
        def foreign(folder):
            path = os.path.join(folder, ".tavrin-lock")
            if lock == "link":
                os.symlink(os.path.join(folder, "elsewhere"), path)
            else:
                open(path, "w").close()
                os.chown(path, PLAIN_USER, PLAIN_USER)
            if not folder_ours:
                os.chown(folder, PLAIN_USER, PLAIN_USER)

        def prepare(folder):
            with open(os.path.join(folder, "script.json"), "w") as f:
                json.dump({"friends": [SELF, ALICE]}, f, ensure_ascii=False)
            foreign(folder)

        self.script, self.calls_file, self.state_file = "script.json", "calls.jsonl", "state.json"
        ProgramRun.__init__(self, desktop, [SCRIPTED_BOT, self.script, self.calls_file, self.state_file], DATA,
                            FILE_TEXT.encode(), shots=SHOTS, prepare=prepare)


@unittest.skipUnless(os.geteuid() == 0, "only root can give a file to another user")
class ForeignLock(WindowTest):
    run_class = ForeignLockBot

    def test_a_foreign_lock_in_a_folder_not_ours_is_said_in_the_log(self):
        bot = self.start(lock="another user's", folder_ours=False)
        bot.wait_window()
        self.assertTrue(wait_until(lambda: bot.log() == FILE_TEXT + "\n 无法锁定工作文件夹：锁文件属于其他用户"),
                        bot.log())
        bot.screenshot("foreign-lock")
        self.assertIn("tavrin: cannot lock the working folder (.tavrin-lock belongs to another user, in a folder "
                      "that is not this user's); a second copy started here would not be noticed\n", bot.stderr())
        self.exit_cleanly(bot)

    def test_a_link_or_another_users_lock_in_our_folder_is_replaced_with_ours(self):
        for lock in ("link", "another user's"):
            with self.subTest(lock):
                bot = self.start(lock=lock)
                bot.wait_window()
                self.assertEqual(bot.log(), FILE_TEXT)
                self.assertIn("replaced with a lock of this user's", bot.stderr())
                info = os.lstat(bot.path(".tavrin-lock"))
                self.assertEqual((stat.S_ISREG(info.st_mode), info.st_uid, info.st_mode & 0o777), (True, 0, 0o600))
                self.assertFalse(os.path.exists(bot.path("elsewhere")))
                self.exit_cleanly(bot)


class PlainUserBot(Bot):
    """The bot in a working folder it may not write: as a user without
    privileges (root may write anywhere, so where the tests run as root the
    program runs under setpriv as nobody, in a folder of root's). What it
    reports goes to a folder of its own beside."""

    def __init__(self, desktop, script):
        self.side = tempfile.mkdtemp(prefix="tavrin-side-")
        with open(os.path.join(self.side, "script.json"), "w") as f:
            json.dump(script, f, ensure_ascii=False)
        as_root = os.geteuid() == 0
        if as_root:
            os.chown(self.side, PLAIN_USER, PLAIN_USER)

        def read_only(folder):
            for name in os.listdir(folder):
                os.chmod(os.path.join(folder, name), 0o644)
            os.chmod(folder, 0o555)

        self.script, self.calls_file, self.state_file = (os.path.join(self.side, n)
                                                          for n in ("script.json", "calls.jsonl", "state.json"))
        drop = ["setpriv", "--reuid=%d" % PLAIN_USER, "--regid=%d" % PLAIN_USER, "--clear-groups"] if as_root else []
        args = drop + [SCRIPTED_BOT, self.script, self.calls_file, self.state_file]
        ProgramRun.__init__(self, desktop, args, DATA, FILE_TEXT.encode(), env={"HOME": self.side}, shots=SHOTS,
                            prepare=read_only)

    def finish(self):
        os.chmod(self.dir, 0o755)
        super().finish()
        shutil.rmtree(self.side, ignore_errors=True)


class ReadOnlyFolder(WindowTest):
    run_class = PlainUserBot

    def test_a_broadcast_says_once_that_its_progress_cannot_be_kept_and_goes_on(self):
        bot = self.start(script={"friends": [SELF, ALICE, BOB]})
        bot.wait_window()
        bot.click("遍发好友")
        self.assertTrue(wait_until(lambda: "结束" in (bot.log() or ""), timeout=15), bot.log())
        bot.screenshot("read-only-folder")
        self.assertEqual(bot.log(), FILE_TEXT + "\n 无法锁定工作文件夹：文件夹只读" + "\n 遍发好友"
                         + "\n\n0:发送给:阿丽 信息: " + FILE_TEXT + "\nAlice:@alice"
                         + "\n 无法保存遍发进度：文件夹只读"
                         + "\n\n1:发送给: 信息: " + FILE_TEXT + "\nBob:@bob"
                         + "\n 遍发好友结束：已发送 2/2")
        self.assertEqual(len(bot.calls("send_text")), 2)
        # (stdout and stderr are the test's own, opened by root.)
        self.assertEqual([n for n in os.listdir(bot.dir) if n.startswith(".")], [])
        # Not even the lock could be made there; the program says so and serves.
        self.assertRegex(bot.stderr(), re.compile(r"^tavrin: cannot lock the working folder", re.M))
        self.exit_cleanly(bot)


if __name__ == "__main__":
    unittest.main()
