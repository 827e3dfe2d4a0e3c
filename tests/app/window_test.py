"""The real window under Xvfb, driven by real clicks.

The program runs around a scripted chat client (scripted-bot), which records
every call and writes the live window's state as the toolkit reports it; or,
for the tests of the login, around the real web client and login dialog
against a tavrin-sim process (or a port where nothing listens)."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import DesktopTest, ProgramRun, check_prompt_exit, content_point, wait_until  # noqa: E402

SCRIPTED_BOT = os.environ.get("TAVRIN_SCRIPTED_BOT", "")
BOT = os.environ.get("TAVRIN_BOT", "")
SIM = os.environ.get("TAVRIN_SIM", "")
DATA = os.environ.get("TAVRIN_DATA", "")
SHOTS = os.environ.get("TAVRIN_SCREENSHOTS", os.path.join(tempfile.gettempdir(), "tavrin-window-shots"))

FILE_TEXT = "各位好：\n周六聚餐。\n"
LONGEST_LINE = 2000  # characters of one line that the log shows whole
MESSAGE_FILE_LIMIT = 1024 * 1024

SELF = {"UserName": "@self", "NickName": "小助手"}
ALICE = {"UserName": "@alice", "NickName": "Alice", "RemarkName": "阿丽"}
BOB = {"UserName": "@bob", "NickName": "Bob", "RemarkName": ""}


class Bot(ProgramRun):
    """The program around the scripted client, or another binary, in a
    working folder of its own."""

    def __init__(self, desktop, script=None, message=FILE_TEXT.encode(), binary=None, env=None, icon=True):
        def write_script(folder):
            with open(os.path.join(folder, "script.json"), "w") as f:
                json.dump(script or {}, f, ensure_ascii=False)

        self.script, self.calls_file, self.state_file = "script.json", "calls.jsonl", "state.json"
        args = [binary] if binary else [SCRIPTED_BOT, self.script, self.calls_file, self.state_file]
        super().__init__(desktop, args, DATA, message, icon=icon, env=env, shots=SHOTS, prepare=write_script)

    def wait_window(self):
        window = super().wait_window()
        assert wait_until(lambda: self.state() is not None), "the window state never arrived"
        return window

    def state(self):
        try:
            with open(self.path(self.state_file), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def log(self):
        state = self.state()
        return state["log"] if state else None

    def calls(self, op=None):
        try:
            with open(self.path(self.calls_file), encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [c for c in calls if op is None or c["op"] == op]


class WindowTest(DesktopTest):
    run_class = Bot


class Layout(WindowTest):
    def test_the_window_as_drawn(self):
        bot = self.start()
        window = bot.wait_window()
        bot.screenshot("window")
        state = bot.state()
        self.assertEqual(self.desktop.xdotool("getwindowname", window).strip(), "Tavrin微信机器人")
        self.assertEqual(state["title"], "Tavrin微信机器人")
        self.assertEqual(state["size"], [420, 350])
        self.assertEqual(bot.geometry[2:], (420, 350))
        self.assertTrue(state["style_is_caption"])
        self.assertTrue(state["has_icon"])
        self.assertTrue(state["panel_sizer_is_vBox"])
        self.assertEqual([b["label"] for b in state["buttons"]], ["自动回复", "遍发好友", "遍发群", "退出"])
        for item in state["buttons"]:
            self.assertEqual((item["proportion"], item["expand"], item["all_borders"], item["border"]),
                             (1, True, True, 5))
        self.assertEqual([(r["what"], r["proportion"], r["expand"], r["all_borders"], r["border"])
                          for r in state["rows"]],
                         [("buttons", 1, True, True, 5), ("content", 5, True, True, 5)])
        self.assertTrue(state["content_multiline"] and state["content_editable"])
        self.assertTrue(state["content_style_is_multiline_only"])
        # Centred on the 1024 x 768 screen.
        x, y, w, h = bot.geometry
        self.assertLessEqual(abs(x + w / 2 - 512), 2)
        self.assertLessEqual(abs(y + h / 2 - 384), 2)
        self.assertEqual(state["log"], FILE_TEXT)
        self.exit_cleanly(bot)

    def test_the_log_opens_with_the_file_text(self):
        cases = [("crlf", "一\r\n二\r\n三".encode(), "一\n二\n三"),
                 ("empty", b"", ""),
                 ("lone cr", "甲\r乙".encode(), "甲\n乙")]
        for name, raw, shown in cases:
            with self.subTest(name):
                bot = self.start(message=raw)
                bot.wait_window()
                self.assertEqual(bot.log(), shown)
                self.exit_cleanly(bot)

    def test_a_missing_or_broken_icon_keeps_the_default_with_a_warning(self):
        for name, icon in (("missing", None), ("broken", b"not an icon at all")):
            with self.subTest(name):
                bot = self.start(icon=icon)
                bot.wait_window()
                self.assertFalse(bot.state()["has_icon"])
                self.assertRegex(bot.stderr(), r"^warning: favicon\.ico .*default icon\n$")
                self.exit_cleanly(bot)


class Exit(WindowTest):
    def test_exit_logs_pauses_and_ends_the_process(self):
        bot = self.start()
        bot.wait_window()
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertEqual(bot.log(), FILE_TEXT + "\n 退出")


class StartupFailures(WindowTest):
    def run_bot(self, message, env=None):
        bot = self.start(message=message, binary=BOT, env=env)
        status = bot.wait_exit(timeout=15)
        return bot, status

    def test_a_missing_message_file_ends_before_any_window(self):
        bot, status = self.run_bot(None)
        self.assertNotEqual(status, 0)
        self.assertIsNone(self.desktop.find_window(bot.process.pid, timeout=0.2))
        lines = bot.stderr().strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("mobrek.txt", lines[0])

    def test_undecodable_bytes_name_the_file_and_the_place(self):
        bot, status = self.run_bot("第一行\n坏".encode() + b"\xff")
        self.assertNotEqual(status, 0)
        self.assertIn("mobrek.txt", bot.stderr())
        self.assertIn("line 2", bot.stderr())

    def test_a_message_file_over_the_limit_ends_before_any_window(self):
        bot, status = self.run_bot(b"a" * (MESSAGE_FILE_LIMIT + 1))
        self.assertNotEqual(status, 0)
        self.assertIsNone(self.desktop.find_window(bot.process.pid, timeout=0.2))
        self.assertEqual(bot.stderr(),
                         "tavrin: mobrek.txt: larger than 1 MiB (1048576 bytes), the most a message file may hold\n")

    def test_without_a_display_one_line_says_so(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # A display number that no server in this test serves.
        cases = [("unset", env, "DISPLAY is not set"),
                 ("unreachable", dict(env, DISPLAY=":7391"), "DISPLAY :7391 cannot be opened")]
        for name, case_env, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "mobrek.txt"), "w", encoding="utf-8") as f:
                    f.write(FILE_TEXT)
                run = subprocess.run([BOT], cwd=folder, env=case_env, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(run.returncode, 0)
                # Not a toolkit trap (a signal), an exit of the program's own.
                self.assertGreater(run.returncode, 0)
                self.assertEqual(run.stderr, f"tavrin: no display to show the window on ({reason})\n")


class Decoding(WindowTest):
    def test_the_locale_of_the_environment_chooses_the_encoding(self):
        cases = [("gb18030", {"LC_ALL": "zh_CN.GB18030"}, "你好，世界\r\n".encode("gb18030"), "你好，世界\n"),
                 ("c", {"LC_ALL": "C"}, "你好\r\n".encode(), "你好\n")]
        for name, env, raw, shown in cases:
            with self.subTest(name):
                bot = self.start(message=raw, env=env)
                bot.wait_window()
                self.assertEqual(bot.log(), shown)
                self.exit_cleanly(bot)


class TextsTheWindowCannotLayOut(WindowTest):
    """What the log shows may be shortened or marked where the toolkit cannot
    lay the text out; what is sent and printed stays the text itself."""

    KNOWN = [SELF, ALICE]
    REPLY = "Alice：[强] [强] [强] 您的消息  小助手  已经收到： "

    def test_a_word_of_a_hundred_thousand_letters_is_shortened_and_exit_stays_prompt(self):
        word = "x" * 100_000
        message = {"Type": "TEXT", "FromUserName": "@alice", "ToUserName": "@self", "Content": word}
        bot = self.start(script={"known": self.KNOWN, "incoming": [message], "hold_loop_open": True})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: bot.calls("send_text"), timeout=15))
        self.assertEqual(bot.calls("send_text")[0]["args"], [self.REPLY + word, "@alice"])
        shown = (self.REPLY + word)[:LONGEST_LINE] + "…"
        self.assertTrue(wait_until(lambda: bot.log() == shown), (bot.log() or "")[-80:])
        self.assertTrue(wait_until(lambda: bot.stdout()))
        self.assertEqual(json.loads(bot.stdout().splitlines()[0])["Content"], word)
        bot.screenshot("hundred-thousand-letters")
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertEqual(bot.log(), shown + "\n 退出")

    def test_a_message_file_of_one_word_at_the_limit_opens_shortened(self):
        bot = self.start(message=b"y" * MESSAGE_FILE_LIMIT)
        bot.wait_window()
        self.assertEqual(bot.log(), "y" * LONGEST_LINE + "…")
        bot.screenshot("message-file-of-one-word")
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)

    def test_a_nul_in_an_incoming_text_shows_as_a_symbol_and_the_log_goes_on(self):
        messages = [
            {"Type": "TEXT", "FromUserName": "@alice", "ToUserName": "@self", "Content": "前\0后"},
            {"Type": "MAP", "FromUserName": "@@g1", "ToUserName": "@self", "ActualNickName": "李四",
             "IsGroupChat": True},
        ]
        bot = self.start(script={"known": self.KNOWN, "incoming": messages, "hold_loop_open": True})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) == 2, timeout=15))
        self.assertEqual(bot.calls("send_text")[0]["args"], [self.REPLY + "前\0后", "@alice"])
        self.assertTrue(wait_until(lambda: bot.log() == self.REPLY + "前␀后\n 收到消息"), bot.log())
        self.assertNotIn("CRITICAL", bot.stderr())
        self.exit_cleanly(bot)

    def test_a_nul_in_the_message_file_shows_as_a_symbol_and_is_sent_as_it_is(self):
        script = {"friends": [SELF, ALICE]}
        bot = self.start(script=script, message="甲\0乙\n".encode())
        bot.wait_window()
        self.assertEqual(bot.log(), "甲␀乙\n")
        bot.click("遍发好友")
        self.assertTrue(wait_until(lambda: bot.calls("send_text")))
        self.assertEqual(bot.calls("send_text")[0]["args"], ["阿丽【Alice】:你好！ 甲\0乙\n", "@alice"])
        self.assertTrue(wait_until(lambda: (bot.log() or "").endswith("\nAlice:@alice")), bot.log())
        self.assertEqual(bot.log(), "甲␀乙\n\n 遍发好友\n\n0:发送给:阿丽 信息: 甲␀乙\n\nAlice:@alice")
        self.assertNotIn("CRITICAL", bot.stderr())
        self.exit_cleanly(bot)


class Broadcasts(WindowTest):
    SCRIPT = {"friends": [SELF, ALICE, BOB], "groups": [SELF, {"UserName": "@@g1", "NickName": "饭团"}]}

    def test_a_broadcast_to_friends_by_click(self):
        bot = self.start(script=self.SCRIPT)
        bot.wait_window()
        bot.click("遍发好友")
        # The log grows while the broadcast runs, not only at its end.
        self.assertTrue(wait_until(lambda: "0:发送给:阿丽" in (bot.log() or "")))
        self.assertEqual(len(bot.calls("send_text")), 1)
        self.assertTrue(wait_until(lambda: "Bob:@bob" in (bot.log() or "")))
        bot.screenshot("broadcast")
        self.assertEqual([c["args"] for c in bot.calls("send_text")],
                         [["阿丽【Alice】:你好！ " + FILE_TEXT, "@alice"], ["【Bob】:你好！ " + FILE_TEXT, "@bob"]])
        self.assertEqual(bot.calls("friend_list"), [{"op": "friend_list", "args": ["refresh"]}])
        self.assertTrue(wait_until(lambda: bot.stdout().endswith("Bob:@bob\n\n\n")))
        self.assertEqual(bot.stdout(), "2\n\n\n0:发送给:阿丽\nAlice:@alice\n\n\n1:发送给:\nBob:@bob\n\n\n")
        self.assertTrue(wait_until(lambda: "结束" in (bot.log() or "")))
        self.assertEqual(bot.log(), FILE_TEXT + "\n 遍发好友"
                         + "\n\n0:发送给:阿丽 信息: " + FILE_TEXT + "\nAlice:@alice"
                         + "\n\n1:发送给: 信息: " + FILE_TEXT + "\nBob:@bob"
                         + "\n 遍发好友结束：已发送 2/2")
        self.exit_cleanly(bot)

    def test_typed_text_stays_in_the_log_and_is_never_sent(self):
        bot = self.start(script=self.SCRIPT)
        bot.wait_window()
        self.desktop.click(*content_point(bot.geometry))
        self.desktop.xdotool("key", "ctrl+End")
        self.desktop.type_text("TYPED")
        self.assertTrue(wait_until(lambda: "TYPED" in (bot.log() or "")))
        bot.click("遍发群")
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) == 1))
        self.assertEqual(bot.calls("send_text")[0]["args"], ["【饭团】:你好！ " + FILE_TEXT, "@@g1"])
        self.assertTrue(wait_until(lambda: "\n饭团:@@g1" in (bot.log() or "")))
        self.assertIn("TYPED", bot.log())
        self.exit_cleanly(bot)

    def test_a_failing_send_is_named_and_the_broadcast_goes_on(self):
        script = dict(self.SCRIPT, fail_on=["send_text", 1])
        bot = self.start(script=script)
        bot.wait_window()
        bot.click("遍发好友")
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) == 2))
        # The failure's line names the recipient; the next one still gets the text, and the summary counts both.
        self.assertTrue(wait_until(lambda: (bot.log() or "").endswith("结束：已发送 1/2，1 个失败")), bot.log())
        self.assertIn("\nAlice:@alice\n 发送失败：阿丽（0）\n\n1:发送给:", bot.log())
        self.assertEqual(len(bot.stderr().strip().splitlines()), 1)
        # The window is still usable: the next command runs in full.
        self.assertTrue(wait_until(lambda: bot.state()["buttons"][2]["enabled"]))
        bot.click("遍发群")
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) == 3))
        self.exit_cleanly(bot)


class BroadcastThread(WindowTest):
    """A broadcast runs beside the window: the window stays live, both broadcast buttons wait for it, and
    exit ends it at once."""

    FRIENDS = [SELF] + [{"UserName": "@f%02d" % i, "NickName": "友%02d" % i, "RemarkName": "备%02d" % i}
                        for i in range(40)]

    def buttons(self, bot):
        state = bot.state()
        return [b["enabled"] for b in state["buttons"]] if state else None

    def window_pixels(self, bot):
        window = self.desktop.find_window(bot.process.pid)
        return subprocess.run(["import", "-window", window, "rgb:-"], env=self.desktop.env(), capture_output=True,
                              timeout=20).stdout

    def test_the_window_stays_live_while_both_broadcast_buttons_wait(self):
        bot = self.start(script={"friends": self.FRIENDS[:21]})
        bot.wait_window()
        bot.click("遍发好友")
        running = lambda: 0 < len(bot.calls("send_text")) < 20  # noqa: E731
        self.assertTrue(wait_until(lambda: self.buttons(bot) == [True, False, False, True]), self.buttons(bot))
        self.assertTrue(wait_until(running), bot.calls("send_text"))
        # The log follows the sends, and the window repaints as it grows.
        self.assertTrue(wait_until(lambda: "\n友02:@f02" in (bot.log() or "")))
        before = self.window_pixels(bot)
        self.assertTrue(wait_until(lambda: "\n友04:@f04" in (bot.log() or "")))
        self.assertNotEqual(self.window_pixels(bot), before)
        # It takes input: text typed and scrolled to mid-broadcast shows at once.
        self.desktop.click(*content_point(bot.geometry))
        self.desktop.xdotool("key", "ctrl+Home")
        # (The sends' lines may land between two keys: each key is counted, not the word.)
        self.desktop.type_text("QQQ")
        self.assertTrue(wait_until(lambda: (bot.log() or "").count("Q") == 3, timeout=5), "the typing never showed")
        self.assertTrue(running(), "the broadcast ended before the window took the typing")
        bot.screenshot("broadcast-thread")
        # A click on the other broadcast button does nothing while it runs.
        bot.click("遍发群")
        self.assertTrue(wait_until(lambda: (bot.log() or "").endswith("\n 遍发好友结束：已发送 20/20"), timeout=20),
                        bot.log())
        self.assertEqual(bot.calls("group_chat_list"), [])
        self.assertTrue(wait_until(lambda: self.buttons(bot) == [True, True, True, True]))
        self.assertEqual(len(bot.calls("send_text")), 20)
        self.exit_cleanly(bot)

    def test_exit_mid_broadcast_ends_the_program_within_a_second(self):
        bot = self.start(script={"friends": self.FRIENDS})
        bot.wait_window()
        bot.click("遍发好友")
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) >= 2))
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        sent = len(bot.calls("send_text"))
        self.assertLess(sent, 20, "the broadcast went on")
        self.assertTrue(bot.log().endswith("\n 退出"), bot.log()[-80:])
        # The trace stops where the broadcast did, and nothing after the exit reached the service.
        self.assertTrue(bot.stdout().startswith("40\n\n\n0:发送给:备00\n友00:@f00\n"), bot.stdout())
        self.assertLessEqual(bot.stdout().count(":发送给:"), sent)

    def test_a_refused_recipient_is_named_and_counted_in_the_summary(self):
        bot = self.start(script={"friends": [SELF, ALICE, BOB], "refuse_sends_to": {"@alice": 1204}})
        bot.wait_window()
        bot.click("遍发好友")
        self.assertTrue(wait_until(lambda: "结束" in (bot.log() or "")))
        self.assertEqual(bot.log(), FILE_TEXT + "\n 遍发好友"
                         + "\n\n0:发送给:阿丽 信息: " + FILE_TEXT + "\nAlice:@alice"
                         + "\n 发送失败：阿丽（1204）"
                         + "\n\n1:发送给: 信息: " + FILE_TEXT + "\nBob:@bob"
                         + "\n 遍发好友结束：已发送 1/2，1 个失败")
        self.exit_cleanly(bot)


class AutoReply(WindowTest):
    KNOWN = [SELF, ALICE]
    MESSAGES = [
        {"Type": "TEXT", "FromUserName": "@alice", "ToUserName": "@self", "Content": "你好"},
        {"Type": "TEXT", "FromUserName": "@@g1", "ToUserName": "@self", "Content": "大家好",
         "ActualNickName": "张三", "IsGroupChat": True},
        {"Type": "MAP", "FromUserName": "@@g1", "ToUserName": "@self", "ActualNickName": "李四", "IsGroupChat": True},
    ]

    def enabled(self, bot):
        state = bot.state()
        return state and state["buttons"][0]["enabled"]

    def test_auto_reply_answers_from_the_dispatch_thread_while_the_window_stays_usable(self):
        bot = self.start(script={"known": self.KNOWN, "incoming": self.MESSAGES, "message_gap_ms": 400})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: bot.calls("dispatch_loop")))
        # While the loop runs the button is disabled, so a second click starts nothing.
        self.assertTrue(wait_until(lambda: self.enabled(bot) is False))
        bot.click("自动回复")
        self.assertEqual(len(bot.calls("login")), 1)
        self.assertEqual(bot.calls("login")[0]["args"], ["reuse"])
        self.assertTrue(wait_until(lambda: len(bot.calls("send_text")) == 3, timeout=15))
        self.assertTrue(wait_until(lambda: self.enabled(bot) is True))
        bot.screenshot("auto-reply")
        self.assertEqual([c["args"] for c in bot.calls("send_text")], [
            ["Alice：[强] [强] [强] 您的消息  小助手  已经收到： 你好", "@alice"],
            ["@张三：[强] 您的消息 小助手 已经收到： 大家好", "@@g1"],
            ["李四 的地图太有用了！ ", "@@g1"],
        ])
        # The one-to-one reply replaced the whole log; the group messages appended behind it, and
        # the end of the loop says so.
        self.assertTrue(wait_until(lambda: bot.log().endswith("自动回复已停止：消息接收已结束")))
        self.assertEqual(bot.log(), "Alice：[强] [强] [强] 您的消息  小助手  已经收到： 你好\n 收到消息\n 收到消息"
                         "\n 自动回复已停止：消息接收已结束")
        record = json.loads(bot.stdout().splitlines()[0])
        self.assertEqual((record["FromUserName"], record["Content"]), ("@alice", "你好"))
        # The loop ended with its messages; the button starts a new one.
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: len(bot.calls("dispatch_loop")) == 2))
        self.exit_cleanly(bot)

    def test_the_log_lines_of_a_login(self):
        bot = self.start(script={"known": self.KNOWN, "hold_loop_open": True})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: (bot.log() or "").endswith("\n 准备登录\n 登录成功并自动回复")))
        self.assertTrue(wait_until(lambda: self.enabled(bot) is False))
        self.exit_cleanly(bot)

    def test_a_failed_login_leaves_the_first_line_and_the_button_ready(self):
        bot = self.start(script={"refuse_login": True})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: "command failed" in bot.stderr()))
        time.sleep(0.3)
        self.assertEqual(bot.log(), FILE_TEXT + "\n 准备登录\n 自动回复失败：此微信号不能登录网页微信（1203）")
        self.assertTrue(self.enabled(bot))
        self.assertEqual(bot.calls("dispatch_loop"), [])
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: len(bot.calls("login")) == 2))
        self.exit_cleanly(bot)

    def test_exit_while_the_loop_runs_ends_the_process_promptly(self):
        bot = self.start(script={"known": self.KNOWN, "hold_loop_open": True})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: bot.calls("dispatch_loop")))
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)


def closed_port():
    """A loopback port where nothing listens (taken, then given back)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    """A tavrin-sim process serving `scenario` on loopback."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="tavrin-sim-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        self.process = subprocess.Popen([SIM, "--scenario", path], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.origin = self.process.stdout.readline().strip()
        assert self.origin.startswith("http://127.0.0.1:"), self.origin

    def control(self, path, body):
        request = urllib.request.Request(self.origin + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def transcript(self, event):
        with urllib.request.urlopen(self.origin + "/sim/transcript", timeout=10) as answer:
            return [e for e in json.loads(answer.read()) if e["event"] == event]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class RealClient(WindowTest):
    """The real web client and login dialog behind the window: the login runs
    on the command's own thread, its dialog shown through the GUI thread."""

    DIALOG = "扫码登录"
    ACCOUNT = {"account": {"UserName": "@self0000000000000000000000000001", "NickName": "小助手"},
               "contacts": [{"UserName": "@alice000000000000000000000000001", "NickName": "Alice",
                             "RemarkName": "阿丽"}]}

    def sim(self, login, **extra):
        scenario = dict(self.ACCOUNT, login=dict({"modes": ["desktop"], "hold_ms": 300}, **login), **extra)
        sim = Sim(scenario)
        self.addCleanup(sim.stop)
        return sim

    def enabled(self, bot):
        state = bot.state()
        return state and state["buttons"][0]["enabled"]

    def dialog(self, bot):
        state = bot.state()
        return state["login_dialog"] if state else None

    def test_a_broadcast_that_reaches_no_service_says_so(self):
        bot = self.start(script={"origin": "http://127.0.0.1:%d" % closed_port()})
        bot.wait_window()
        bot.click("遍发好友")
        expected = FILE_TEXT + "\n 遍发好友\n 遍发好友失败：无法连接服务"
        self.assertTrue(wait_until(lambda: bot.log() == expected), bot.log())
        self.assertTrue(wait_until(lambda: self.dialog(bot) is None))
        self.exit_cleanly(bot)

    def test_the_dialog_says_the_contacts_load_then_the_end_of_the_session_stops_auto_reply(self):
        # The contact list takes two seconds to come: long enough to see the
        # dialog say what the login is doing, on a window that keeps painting.
        sim = self.sim({"scan_after_ms": 0, "confirm_after_ms": 300},
                       faults={"requests": [{"path": "webwxgetcontact", "answer": "delay", "delay_ms": 2000}]})
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: (self.dialog(bot) or {}).get("status") == "已确认，正在加载联系人…",
                                   timeout=15), self.dialog(bot))
        self.assertFalse(self.dialog(bot)["modal"])
        self.assertFalse(self.enabled(bot))
        bot.screenshot("login-loading-contacts")
        self.assertEqual(bot.log(), FILE_TEXT + "\n 准备登录")
        self.assertTrue(wait_until(lambda: bot.log().endswith("\n 准备登录\n 登录成功并自动回复"), timeout=15),
                        bot.log())
        self.assertTrue(wait_until(lambda: self.dialog(bot) is None))
        self.assertEqual([e.get("mode") for e in sim.transcript("login")], ["desktop"])

        sim.control("/sim/end", {"retcode": 1101})
        self.assertTrue(wait_until(lambda: bot.log().endswith("\n 自动回复已停止：已在别处登录"), timeout=20),
                        bot.log())
        self.assertTrue(wait_until(lambda: self.enabled(bot)))
        # The session's tokens are gone from the kept login; what a push login needs stays.
        with open(bot.path(".tavrin-login"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["sid"], "")

        # A new click logs in afresh.
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: bot.log().endswith(
            "\n 自动回复已停止：已在别处登录\n 准备登录\n 登录成功并自动回复"), timeout=20), bot.log())
        self.assertEqual([e["how"] for e in sim.transcript("login")], ["qr", "qr"])
        self.exit_cleanly(bot)

    def test_cancel_replaced_codes_and_a_new_try_in_the_dialog_of_the_command_thread(self):
        # Nothing scans on its own here; each code expires after a second.
        sim = self.sim({"qr_expire_ms": 1000})
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        bot.click("自动回复")
        dialog = self.desktop.find_window(bot.process.pid, title=self.DIALOG, timeout=10)
        self.assertTrue(wait_until(lambda: (self.dialog(bot) or {}).get("status") == "请用手机扫描二维码登录"))
        self.assertFalse(self.dialog(bot)["modal"])
        # An expired code is replaced in the same dialog.
        self.assertTrue(wait_until(lambda: "the code expired" in bot.stderr(), timeout=10), bot.stderr())
        self.assertEqual(self.desktop.find_window(bot.process.pid, title=self.DIALOG, timeout=1), dialog)
        self.assertFalse(self.enabled(bot))

        x, y, width, height = self.desktop.geometry(dialog)
        self.desktop.click(x + width // 2, y + height - 27)  # 取消
        self.assertTrue(wait_until(lambda: bot.log() == FILE_TEXT + "\n 准备登录\n 自动回复失败：登录已取消"),
                        bot.log())
        self.assertTrue(wait_until(lambda: self.dialog(bot) is None))
        self.assertIsNone(self.desktop.find_window(bot.process.pid, title=self.DIALOG, timeout=0.5))
        self.assertTrue(wait_until(lambda: self.enabled(bot)))

        # The next click shows a new code, and the phone's confirmation lets it through.
        bot.click("自动回复")
        self.assertTrue(self.desktop.find_window(bot.process.pid, title=self.DIALOG, timeout=10))
        sim.control("/sim/confirm", {})
        self.assertTrue(wait_until(lambda: bot.log().endswith("\n 准备登录\n 登录成功并自动回复"), timeout=15),
                        bot.log())
        self.assertTrue(wait_until(lambda: self.dialog(bot) is None))
        self.exit_cleanly(bot)

    def test_exit_while_the_dialog_is_up_ends_the_process_promptly(self):
        sim = self.sim({"hold_ms": 2000})
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        bot.click("自动回复")
        dialog = self.desktop.find_window(bot.process.pid, title=self.DIALOG, timeout=10)
        # The dialog is centred on the window: move it off the buttons.
        self.desktop.xdotool("windowmove", dialog, "0", "0")
        time.sleep(0.3)
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertEqual(bot.log(), FILE_TEXT + "\n 准备登录\n 退出")
        self.assertNotIn("CRITICAL", bot.stderr())


if __name__ == "__main__":
    unittest.main()
