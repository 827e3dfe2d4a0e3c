"""The real window around the real web client, against a tavrin-sim process
that limits how fast the account may send: a reply that the service refuses
is told in the log behind what the rule wrote, and exit during a pause for
the limit ends the program within a second."""

import time
import unittest

from window_test import FILE_TEXT, Sim, WindowTest  # noqa: F401
from desktop import check_prompt_exit, wait_until  # noqa: E402

SELF = "@self0000000000000000000000000001"
ALICE = "@alice000000000000000000000000001"
REPLY = "Alice：[强] [强] [强] 您的消息  小助手  已经收到： "


class RepliesUnderTheLimit(WindowTest):
    ACCOUNT = {"account": {"UserName": SELF, "NickName": "小助手"},
               "contacts": [{"UserName": ALICE, "NickName": "Alice", "RemarkName": "阿丽"}]}

    def sim(self, **extra):
        # The long poll held two seconds, as a service holds it: no round
        # comes back quick enough to be paused after.
        login = {"modes": ["desktop"], "hold_ms": 2000, "scan_after_ms": 0, "confirm_after_ms": 0}
        sim = Sim(dict(self.ACCOUNT, login=login, **extra))
        self.addCleanup(sim.stop)
        return sim

    def auto_reply(self, sim):
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: (bot.log() or "").endswith("\n 准备登录\n 登录成功并自动回复"), timeout=20),
                        bot.log())
        return bot

    def message(self, sim, text):
        sim.control("/sim/queue", {"message": {"FromUserName": ALICE, "MsgType": 1, "Content": text}})

    def test_a_refused_reply_is_told_after_what_the_rule_wrote_and_its_repeats_counted(self):
        sim = self.sim(faults={"requests": [{"path": "webwxsendmsg", "to": ALICE, "answer": "ret", "ret": 1204,
                                             "count": 2}]})
        bot = self.auto_reply(sim)
        self.message(sim, "你好")
        # The rule put its reply into the log; the refusal follows it.
        told = REPLY + "你好\n 回复失败：阿丽（1204）"
        self.assertTrue(wait_until(lambda: bot.log() == told, timeout=15), bot.log())
        bot.screenshot("reply-refused")
        self.assertIn("handling a message failed", bot.stderr())

        # The same cause again within the minute: counted, not told again.
        self.message(sim, "还在吗")
        self.assertTrue(wait_until(lambda: bot.stderr().count("handling a message failed") == 2, timeout=15),
                        bot.stderr())
        time.sleep(0.3)
        self.assertEqual(bot.log(), REPLY + "还在吗")
        self.assertEqual(sim.transcript("text"), [])
        self.exit_cleanly(bot)

    def test_exit_during_a_pause_for_the_limit_ends_the_program_within_a_second(self):
        # One send, then nothing for ten minutes.
        sim = self.sim(limits={"send_burst": 1, "block_ms": 600000})
        bot = self.auto_reply(sim)
        self.message(sim, "第一条")
        self.assertTrue(wait_until(lambda: len(sim.transcript("text")) == 1, timeout=15))
        self.message(sim, "第二条")
        paused = REPLY + "第二条\n 发送太频繁，10 秒后重试"
        self.assertTrue(wait_until(lambda: bot.log() == paused, timeout=15), bot.log())
        bot.screenshot("reply-paused-for-the-limit")
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        # The exit's own half second, then the pause of ten seconds ends at once.
        check_prompt_exit(self, clicked)
        self.assertEqual(bot.log(), paused + "\n 退出")
        self.assertEqual(len(sim.transcript("rejected")), 1)


if __name__ == "__main__":
    unittest.main()
