"""The real tavrin-demo binary under Xvfb: the program itself on an embedded
simulated service, driven by real clicks and checked through the service's
transcript, standard output and screenshots."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import (SLOWDOWN, WINDOWS, DesktopTest, ProgramRun, WinePrefix, check_prompt_exit, command,  # noqa: E402
                     wait_until)

DEMO = os.environ.get("TAVRIN_DEMO", "")
DATA = os.environ.get("TAVRIN_DATA", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SHOTS = os.environ.get("TAVRIN_SCREENSHOTS", os.path.join(tempfile.gettempdir(), "tavrin-e2e-shots"))
EVERY_KIND = os.path.join(HERE, "every_kind.json")
FILE_TEXT = "周六爬山，\n早上八点集合。"
DIALOG = "扫码登录"


class Demo(ProgramRun):
    def __init__(self, desktop, scenario=EVERY_KIND, prepare=None, message=FILE_TEXT.encode(), folder=None):
        super().__init__(desktop, [DEMO, "--scenario", scenario, "--transcript", "transcript.jsonl"], DATA,
                         message, shots=SHOTS, prepare=prepare, folder=folder)

    def transcript(self, event=None):
        try:
            with open(self.path("transcript.jsonl"), encoding="utf-8") as f:
                events = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [e for e in events if event is None or e["event"] == event]

    def origin(self):
        match = re.search(r"simulated service at (http://127\.0\.0\.1:\d+)", self.stderr())
        return match.group(1) if match else None

    def control(self, path, body):
        request = urllib.request.Request(self.origin() + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()


def check_owner_only(test, path):
    """A kept file is the user's alone: mode 0600. (Wine keeps no access list
    to read back; the file tests check the Windows one where it can.)"""
    if not WINDOWS:
        test.assertEqual(os.stat(path).st_mode & 0o777, 0o600)


class EndToEnd(DesktopTest):
    run_class = Demo

    def start(self, **kwargs):
        demo = super().start(**kwargs)
        demo.wait_window()
        return demo

    def logged_in(self, demo, count=1):
        return wait_until(lambda: len(demo.transcript("login")) >= count, timeout=20)


class AutoReply(EndToEnd):
    ONE = "张伟"
    ME = "小林"
    EXPECTED = [
        ("@zhang", "张伟：[强] [强] [强] 您的消息  小林  已经收到： 你好 <3"),
        ("@zhang", "张伟 的视频真好看[强][强][强] 1002.mp4"),
        ("@zhang", "张伟 的地图太有用了！ "),
        ("@zhang", "张伟 的声音太好听了，就是  小林  一句也没听明白！[调皮] 1004.mp3"),
        ("@zhang", "张伟 的文章很好看，  小林  谢谢共享！"),
        ("@zhang", "张伟 的文件很及时，  小林  认为非常有用！ 计划 & 清单.pdf"),
        ("@zhang", "张伟 系统消息收到！ "),
        ("@zhang", "张伟 通知收到！ "),
        ("@zhang", "张伟 的图片真好看！[强][强][强]  其实  小林  的图片也不错吧！ "),
        ("@zhou", "周杰 这个朋友  小林  加定了！ "),
        ("@@hike", "@张三丰：[强] 您的消息 小林 已经收到： 大家好"),
        ("@@hike", "王芳 的视频真好看！！ 2002.mp4"),
        ("@@hike", "王芳 的地图太有用了！ "),
        ("@@hike", "王芳 的声音太好听了，就是  小林 一句没听明白！ 2004.mp3"),
        ("@@hike", "王芳 的文章很好看， 小林 谢谢共享！"),
        ("@@hike", "王芳 的文件很及时， 小林 认为非常有用！ 路线.pdf"),
        ("@@hike", "王芳 系统消息收到！ "),
        ("@@hike", " 通知收到！ "),
        ("@@hike", "@@王芳 的图片真好看！其实 小林 的图片也不错吧！ "),
    ]

    def test_every_kind_in_both_scopes_is_answered_then_exit_while_dispatching(self):
        demo = self.start()
        demo.click("自动回复")
        # The QR code shows while the login waits, and reads back as the login URL.
        self.assertTrue(demo.wait_window(title=DIALOG, timeout=10))
        time.sleep(0.2)
        shot = demo.screenshot("qr-dialog")
        decoded = subprocess.run(["zbarimg", "-q", "--raw", shot], capture_output=True, text=True).stdout.strip()
        self.assertTrue(demo.origin())
        self.assertRegex(decoded, "^" + re.escape(demo.origin()) + r"/l/\S+$")
        self.assertTrue(self.logged_in(demo))
        self.assertEqual(demo.transcript("login")[0]["how"], "qr")
        # The account may log in in desktop mode only, as most accounts now.
        self.assertEqual(demo.transcript("login")[0]["mode"], "desktop")

        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) >= len(self.EXPECTED), timeout=30),
                        demo.transcript("text"))
        time.sleep(1.5)  # anything answered twice or out of turn would land by now
        demo.screenshot("auto-reply")
        texts = demo.transcript("text")
        self.assertEqual([(e["to"], e["content"]) for e in texts], self.EXPECTED)

        with open(os.path.join(DATA, "mobrek.jpg"), "rb") as f:
            picture = f.read()
        pictures = demo.transcript("picture")
        self.assertEqual([(p["to"], p["bytes"], p["md5"]) for p in pictures],
                         [(to, len(picture), hashlib.md5(picture).hexdigest()) for to in ("@zhang", "@@hike")])
        # One-to-one: the text half a second after the picture; in the group
        # after it too, with no pause between (the rules' tests see the pause
        # itself; a time here could only tell a busy machine).
        by_content = {e["content"]: e for e in texts}
        one_text = by_content[self.EXPECTED[8][1]]
        group_text = by_content[self.EXPECTED[18][1]]
        self.assertGreaterEqual(one_text["t_ms"] - pictures[0]["t_ms"], 450)
        self.assertGreaterEqual(group_text["t_ms"], pictures[1]["t_ms"])

        verify = demo.transcript("verify")
        self.assertEqual([(v["user"], v["opcode"], v["ticket"]) for v in verify], [("@zhou", 3, "v1_ticket_zhou")])
        # befriend came before the reply that names the new friend.
        events = [(e["event"], e.get("content")) for e in demo.transcript()]
        self.assertLess(events.index(("verify", None)), events.index(("text", self.EXPECTED[9][1])))
        self.assertEqual(demo.transcript("rejected"), [])

        records = [json.loads(line) for line in demo.stdout().splitlines() if line.startswith("{")]
        self.assertEqual(len(records), 10)
        self.assertEqual(records[0]["Content"], "你好 <3")
        self.assertTrue(all(not r["FromUserName"].startswith("@@") for r in records))

        # No token, ticket or cookie of the session reached the terminal.
        with urllib.request.urlopen(demo.origin() + "/sim/secrets", timeout=10) as answer:
            secrets = [s for s in json.loads(answer.read()) if len(s) >= 6]
        self.assertTrue(secrets)
        terminal = demo.stdout() + demo.stderr()
        self.assertEqual([s for s in secrets if s in terminal], [])

        clicked = time.monotonic()
        demo.click("退出")
        self.assertEqual(demo.wait_exit(), 0)
        check_prompt_exit(self, clicked)


class Broadcasts(EndToEnd):
    def test_both_broadcasts_reach_every_friend_and_group_paced(self):
        demo = self.start()
        demo.click("遍发好友")
        self.assertTrue(demo.wait_window(title=DIALOG, timeout=10))
        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) == 2, timeout=20))
        self.assertTrue(wait_until(lambda: demo.stdout().count("\n\n\n") == 3))
        self.assertEqual(demo.stdout(), "2\n\n\n0:发送给:老张\n张伟:@zhang\n\n\n1:发送给:\n李娜🔥:@li\n\n\n")
        demo.click("遍发群")
        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) == 4, timeout=20))
        demo.screenshot("broadcasts")
        texts = demo.transcript("text")
        self.assertEqual([(e["to"], e["content"]) for e in texts], [
            ("@zhang", "老张【张伟】:你好！ " + FILE_TEXT),
            ("@li", "【李娜🔥】:你好！ " + FILE_TEXT),
            ("@@hike", "【爬山群】:你好！ " + FILE_TEXT),
            ("@@work", "【项目组】:你好！ " + FILE_TEXT),
        ])
        for first, second in ((texts[0], texts[1]), (texts[2], texts[3])):
            self.assertGreaterEqual(second["t_ms"] - first["t_ms"], 450)
            if SLOWDOWN <= 1:
                self.assertLess(second["t_ms"] - first["t_ms"], 5000)
        # One login for both: the second broadcast reused the live one.
        self.assertEqual(len(demo.transcript("login")), 1)
        self.exit_cleanly(demo)


class SendingLimit(EndToEnd):
    def test_exit_during_a_pause_for_the_limit_ends_the_program_within_a_second(self):
        with open(EVERY_KIND, encoding="utf-8") as f:
            scenario = json.load(f)
        scenario["incoming"] = []
        scenario["limits"] = {"send_burst": 1, "send_refill_ms": 600000}
        path = os.path.join(tempfile.mkdtemp(), "limited.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)

        demo = self.start(scenario=path)
        demo.click("遍发好友")
        # The second send is refused as too fast: the client waits ten seconds before it asks again.
        self.assertTrue(wait_until(lambda: "trying again in 10 s" in demo.stderr(), timeout=20), demo.stderr())
        self.assertEqual([e["reason"] for e in demo.transcript("rejected")], ["rate limit"])
        demo.screenshot("sending-limit")
        clicked = time.monotonic()
        demo.click("退出")
        self.assertEqual(demo.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertEqual(len(demo.transcript("text")), 1)
        # What the first broadcast reached is kept for the next one.
        self.assertTrue(os.path.exists(demo.path(".tavrin-broadcast")))
        check_owner_only(self, demo.path(".tavrin-broadcast"))


class KeptLogin(EndToEnd):
    def test_a_second_run_logs_in_with_the_kept_state_and_no_code(self):
        first = self.start()
        first.click("遍发群")
        self.assertTrue(self.logged_in(first))
        self.assertTrue(wait_until(lambda: len(first.transcript("text")) == 2, timeout=20))
        kept = first.path(".tavrin-login")
        check_owner_only(self, kept)
        saved = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, saved, True)
        shutil.copy(kept, saved)
        self.exit_cleanly(first)

        second = self.start(prepare=lambda folder: shutil.copy(os.path.join(saved, ".tavrin-login"), folder))
        second.click("遍发群")
        self.assertTrue(self.logged_in(second))
        self.assertEqual(second.transcript("login")[0]["how"], "kept")
        self.assertTrue(wait_until(lambda: len(second.transcript("text")) == 2, timeout=20))
        self.assertNotIn("scan this code", second.stderr())
        self.assertIsNone(self.desktop.find_window(second.process.pid, title=DIALOG, timeout=0.1))
        self.exit_cleanly(second)


class LoginDialog(EndToEnd):
    def test_cancel_fails_that_login_and_a_new_click_asks_again(self):
        # Only the control endpoint confirms a scan here, so the code waits.
        with open(EVERY_KIND, encoding="utf-8") as f:
            scenario = json.load(f)
        scenario["login"] = {"hold_ms": 2000}
        scenario["incoming"] = []
        path = os.path.join(tempfile.mkdtemp(), "waiting.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)

        demo = self.start(scenario=path)
        demo.click("遍发群")
        dialog = demo.wait_window(title=DIALOG, timeout=10)
        x, y, width, height = self.desktop.geometry(dialog)
        self.desktop.click(x + width // 2, y + height - 27)  # 取消
        self.assertTrue(wait_until(lambda: "command failed" in demo.stderr(), timeout=10), demo.stderr())
        self.assertTrue(wait_until(lambda: self.desktop.find_window(demo.process.pid, title=DIALOG, timeout=0) is None,
                                   timeout=5), "the dialog stayed")
        self.assertEqual(demo.transcript("login"), [])
        self.assertEqual(demo.transcript("text"), [])

        # The window goes on: the next click shows a new code, and a confirmed
        # scan lets that broadcast through.
        demo.click("遍发群")
        self.assertTrue(demo.wait_window(title=DIALOG, timeout=10))
        demo.control("/sim/confirm", {})
        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) == 2, timeout=20))
        self.exit_cleanly(demo)


class SessionEnded(EndToEnd):
    def test_an_ended_session_leaves_the_window_usable_and_a_new_click_logs_in_afresh(self):
        demo = self.start()
        demo.click("自动回复")
        self.assertTrue(self.logged_in(demo))
        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) >= 3, timeout=20))
        demo.control("/sim/end", {"retcode": 1101})
        # The loop ends, the kept session goes (what a push login needs stays), and the button works again.
        def kept_session():
            with open(demo.path(".tavrin-login"), encoding="utf-8") as f:
                return json.load(f)["sid"]
        self.assertTrue(wait_until(lambda: kept_session() == "", timeout=20))
        time.sleep(0.5)
        demo.click("自动回复")
        self.assertTrue(self.logged_in(demo, 2))
        self.assertEqual(demo.transcript("login")[1]["how"], "qr")
        self.exit_cleanly(demo)


class StartupFailures(unittest.TestCase):
    """tavrin-demo refusing to start: one line on standard error, a status of
    its own, before any window; no display is needed for that."""

    @classmethod
    def setUpClass(cls):
        cls.wine = WinePrefix() if WINDOWS else None

    @classmethod
    def tearDownClass(cls):
        if cls.wine:
            cls.wine.close()

    def run_demo(self, *args, env=None):
        env = env if env is not None else {k: v for k, v in os.environ.items()
                                           if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as folder:
            for name in ("mobrek.txt", "mobrek.jpg", "favicon.ico"):
                shutil.copy(os.path.join(DATA, name), folder)
            return subprocess.run(command([DEMO, *args], self.wine), cwd=folder, env=env, capture_output=True, text=True,
                                  timeout=30)

    def test_a_folder_as_the_transcript_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as transcript:
            run = self.run_demo("--transcript", transcript)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, f"tavrin-demo: cannot write the transcript to {transcript}: Is a directory\n")

    @unittest.skipIf(WINDOWS, "a Windows program always has the desktop to show its window on")
    def test_without_a_display_one_line_says_so_before_the_service_starts(self):
        run = self.run_demo()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "tavrin: no display to show the window on (DISPLAY is not set)\n")


if __name__ == "__main__":
    unittest.main()
