"""The real window under Xvfb, driven by real clicks.

The program runs around a scripted chat client (scripted-bot), which records
every call and writes the live window's state as the toolkit reports it."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import DesktopTest, ProgramRun, content_point, wait_until  # noqa: E402

SCRIPTED_BOT = os.environ.get("TAVRIN_SCRIPTED_BOT", "")
BOT = os.environ.get("TAVRIN_BOT", "")
DATA = os.environ.get("TAVRIN_DATA", "")
SHOTS = os.environ.get("TAVRIN_SCREENSHOTS", os.path.join(tempfile.gettempdir(), "tavrin-window-shots"))

FILE_TEXT = "各位好：\n周六聚餐。\n"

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
        elapsed = time.monotonic() - clicked
        self.assertGreaterEqual(elapsed, 0.45)
        self.assertLess(elapsed, 2.5)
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
        self.assertLess(time.monotonic() - clicked, 1.5)
        sent = len(bot.calls("send_text"))
        self.assertLess(sent, 6)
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
        self.assertLess(time.monotonic() - clicked, 2.5)


if __name__ == "__main__":
    unittest.main()
