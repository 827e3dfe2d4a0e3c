"""The login dialog of the real window, around the real web client, against
a tavrin-sim process: the phone asked to confirm (no code on the screen),
the dialog turning into the QR dialog in place, an early logout explained in
the log, and the window's buttons in reach while the dialog is up."""

import json
import subprocess
import time
import unittest

from window_test import Sim, WindowTest
from desktop import check_prompt_exit, wait_until

EARLY_LOGOUT = "\n 自动回复已停止：登录后随即被服务退出（1102），请勿频繁重试"
ASK_ON_PHONE = "请在手机上确认登录"
ASK_TO_SCAN = "请用手机扫描二维码登录"
ASKING = "正在请求登录…"


def codes_in(path):
    """The texts of the QR codes that zbarimg reads off a screenshot."""
    run = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=60)
    return [line for line in run.stdout.splitlines() if line.strip()]


def overlaps(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


class LoginDialog(WindowTest):
    ACCOUNT = {"account": {"UserName": "@self0000000000000000000000000001", "NickName": "小助手"},
               "contacts": [{"UserName": "@alice000000000000000000000000001", "NickName": "Alice",
                             "RemarkName": "阿丽"}]}

    def sim(self, **login):
        scenario = dict(self.ACCOUNT, login=dict({"modes": ["desktop"], "hold_ms": 300}, **login))
        sim = Sim(scenario)
        self.addCleanup(sim.stop)
        return sim

    def dialog(self, bot):
        state = bot.state()
        return state["login_dialog"] if state else None

    def status(self, bot):
        return (self.dialog(bot) or {}).get("status")

    def enabled(self, bot):
        state = bot.state()
        return state and state["buttons"][0]["enabled"]

    def button_row(self, bot):
        x, y, width, height = bot.geometry
        return x, y, width, int(10 + (height - 20) / 6)

    def first_login(self, bot, sim):
        """A QR login, confirmed on the (simulated) phone."""
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: self.status(bot) == ASK_TO_SCAN, timeout=15), self.dialog(bot))
        sim.control("/sim/confirm", {})
        self.assertTrue(wait_until(lambda: bot.log().endswith("\n 准备登录\n 登录成功并自动回复"), timeout=15),
                        bot.log())

    def test_an_early_logout_then_the_phone_is_asked_and_exit_stays_in_reach(self):
        sim = self.sim(push="confirm")  # the phone confirms only through the control endpoint
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        self.first_login(bot, sim)

        # The service ends the session at once: the log says what that means.
        sim.control("/sim/end", {"retcode": 1102})
        self.assertTrue(wait_until(lambda: bot.log().endswith(EARLY_LOGOUT), timeout=20), bot.log())
        self.assertTrue(wait_until(lambda: self.enabled(bot)))
        with open(bot.path(".tavrin-login"), encoding="utf-8") as f:
            kept = json.load(f)
        self.assertEqual((kept["sid"], kept["skey"]), ("", ""))
        self.assertTrue(kept["uin"] and kept["cookies"])

        # The next click asks the phone: no code to scan.
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: self.status(bot) == ASK_ON_PHONE, timeout=15), self.dialog(bot))
        self.assertTrue(self.desktop.find_window(bot.process.pid, title="确认登录", timeout=5))
        dialog = self.dialog(bot)
        self.assertFalse(dialog["code_shown"])
        self.assertFalse(dialog["modal"])
        self.assertEqual([e["answer"] for e in sim.transcript("push")], ["offered"])
        time.sleep(0.3)  # the dialog painted
        shot = bot.screenshot("login-push-dialog")
        self.assertEqual(codes_in(shot), [], "a code on the screen while the phone is asked")
        self.assertEqual(bot.stderr().count("scan this code"), 1, "a code drawn for the second login")

        # The dialog leaves the window's buttons free: a real click on 退出 ends the program.
        self.assertFalse(overlaps(dialog["rect"], self.button_row(bot)), (dialog["rect"], self.button_row(bot)))
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertTrue(bot.log().endswith("\n 准备登录\n 退出"), bot.log()[-60:])

    def test_while_the_push_request_is_on_its_way_the_dialog_says_what_it_waits_for(self):
        sim = self.sim(push="confirm")
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        self.first_login(bot, sim)
        sim.control("/sim/end", {"retcode": 1101})
        self.assertTrue(wait_until(lambda: self.enabled(bot), timeout=20), bot.log())

        # A slow service: the request that asks the phone takes its time.
        sim.control("/sim/fault", {"path": "webwxpushloginurl", "answer": "delay", "delay_ms": 6000})
        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: self.status(bot) == ASKING, timeout=15), self.dialog(bot))
        self.assertTrue(self.desktop.find_window(bot.process.pid, title="登录", timeout=5))
        self.assertFalse(self.dialog(bot)["code_shown"])
        self.assertEqual(sim.transcript("push"), [], "the phone was asked already")
        time.sleep(0.3)  # the dialog painted
        shot = bot.screenshot("login-asking")
        self.assertEqual(codes_in(shot), [], "a code on the screen before the service said how to log in")

        # Then what the phone is asked, in the same dialog.
        self.assertTrue(wait_until(lambda: self.status(bot) == ASK_ON_PHONE, timeout=30), self.dialog(bot))
        self.assertFalse(self.dialog(bot)["code_shown"])
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)

    def test_a_push_that_expires_turns_the_dialog_into_the_qr_dialog_in_place_with_exit_in_reach(self):
        sim = self.sim(push="confirm", qr_expire_ms=2500)
        bot = self.start(script={"origin": sim.origin})
        bot.wait_window()
        self.first_login(bot, sim)
        sim.control("/sim/end", {"retcode": 1101})
        self.assertTrue(wait_until(lambda: bot.log().endswith("\n 自动回复已停止：已在别处登录"), timeout=20),
                        bot.log())
        self.assertTrue(wait_until(lambda: self.enabled(bot)))

        bot.click("自动回复")
        self.assertTrue(wait_until(lambda: self.status(bot) == ASK_ON_PHONE, timeout=15), self.dialog(bot))
        asked = self.desktop.find_window(bot.process.pid, title="确认登录", timeout=5)
        self.assertTrue(asked)
        # Nobody confirms: the same dialog shows a code to scan, without another click.
        self.assertTrue(wait_until(lambda: self.status(bot) == ASK_TO_SCAN, timeout=15), self.dialog(bot))
        self.assertTrue(self.dialog(bot)["code_shown"])
        self.assertEqual(self.desktop.find_window(bot.process.pid, title="扫码登录", timeout=5), asked)
        time.sleep(0.3)
        shot = bot.screenshot("login-push-turned-qr")
        codes = codes_in(shot)
        self.assertEqual(len(codes), 1, codes)
        self.assertTrue(codes[0].startswith(sim.origin + "/l/"), codes)
        self.assertFalse(overlaps(self.dialog(bot)["rect"], self.button_row(bot)),
                         (self.dialog(bot), self.button_row(bot)))

        # The code's dialog, the larger one, leaves 退出 in reach too.
        clicked = time.monotonic()
        bot.click("退出")
        self.assertEqual(bot.wait_exit(), 0)
        check_prompt_exit(self, clicked)
        self.assertEqual([e["how"] for e in sim.transcript("login")], ["qr"])


if __name__ == "__main__":
    unittest.main()
