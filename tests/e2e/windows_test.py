"""The Windows build's tavrin-demo.exe under Wine, where Windows differs from
Linux: a message file in the ANSI code page (936, GBK, as Chinese Windows'
Notepad once saved it), a working folder whose name holds Chinese and a
space (the wide paths), and the one copy a folder allows. What Windows holds
of the window is read through window-texts.exe; the shared end-to-end tests
(e2e_test.py) run on this build too."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from desktop import TITLE, WINDOWS, check_prompt_exit, wait_until  # noqa: E402
from e2e_test import DATA, DEMO, DIALOG, EVERY_KIND, FILE_TEXT, EndToEnd  # noqa: E402

FOLDER = "周六 爬山群"
SECOND_COPY = "tavrin: another copy of the program runs in this folder already; this one ends\n"


def main_window(texts):
    """The program's window in Windows' view (the message box bears its title too)."""
    windows = [w for w in texts if w["title"] == TITLE and w["class"] != "#32770"]
    return windows[0] if len(windows) == 1 else None


def log_of(texts):
    window = main_window(texts)
    edits = [c["text"] for c in (window or {}).get("children", []) if c["class"] == "Edit"]
    return edits[0].replace("\r\n", "\n") if len(edits) == 1 else None


@unittest.skipUnless(WINDOWS, "the Windows build's own cases: its programs run under Wine")
class WindowsFolder(EndToEnd):
    def start_here(self):
        return self.start(message=FILE_TEXT.encode("gbk"), folder=FOLDER)

    def test_a_gbk_message_file_in_a_chinese_folder_is_shown_and_sent_as_its_text(self):
        demo = self.start_here()
        self.assertEqual(os.path.basename(demo.dir), FOLDER)
        self.assertTrue(wait_until(lambda: log_of(self.desktop.window_texts()) == FILE_TEXT, timeout=10),
                        self.desktop.window_texts())
        buttons = [c["text"] for c in main_window(self.desktop.window_texts())["children"] if c["class"] == "Button"]
        self.assertEqual(buttons, ["自动回复", "遍发好友", "遍发群", "退出"])
        demo.screenshot("windows-chinese-folder")
        demo.click("遍发好友")
        self.assertTrue(demo.wait_window(title=DIALOG, timeout=10))
        self.assertTrue(wait_until(lambda: len(demo.transcript("text")) == 2, timeout=20))
        self.assertEqual([(e["to"], e["content"]) for e in demo.transcript("text")], [
            ("@zhang", "老张【张伟】:你好！ " + FILE_TEXT),
            ("@li", "【李娜🔥】:你好！ " + FILE_TEXT),
        ])
        self.assertTrue(wait_until(lambda: (log_of(self.desktop.window_texts()) or "").endswith(
            "\n 遍发好友结束：已发送 2/2"), timeout=10), log_of(self.desktop.window_texts()))
        demo.screenshot("windows-gbk-broadcast")
        # The login it keeps and its lock went into that folder, under their own names.
        for name in (".tavrin-login", ".tavrin-lock"):
            self.assertTrue(os.path.isfile(demo.path(name)), (name, os.listdir(demo.dir)))
        clicked = time.monotonic()
        demo.click("退出")
        self.assertEqual(demo.wait_exit(), 0)
        check_prompt_exit(self, clicked)

    def test_a_second_copy_in_the_folder_says_so_and_ends_leaving_the_first_running(self):
        first = self.start_here()
        errors = os.path.join(tempfile.mkdtemp(), "stderr")
        self.addCleanup(shutil.rmtree, os.path.dirname(errors), True)
        with open(errors, "wb") as err:
            # No transcript of its own: the first one's is in this folder.
            second = subprocess.Popen(self.desktop.command([DEMO, "--scenario", EVERY_KIND]), cwd=first.dir,
                                      env=self.desktop.env(), stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))

        def refusal():
            boxes = [w for w in self.desktop.window_texts() if w["class"] == "#32770" and w["title"] == TITLE]
            texts = [c["text"] for c in boxes[0]["children"]] if len(boxes) == 1 else []
            return boxes[0] if "Tavrin 已在此文件夹中运行" in texts else None

        box = wait_until(refusal, timeout=30)
        self.assertTrue(box, self.desktop.window_texts())
        first.screenshot("windows-second-copy")
        with open(errors, "rb") as f:
            told = f.read()
        self.assertTrue(told.endswith(SECOND_COPY.encode()), told)
        buttons = [c for c in box["children"] if c["class"] == "Button" and c["visible"]]
        self.assertEqual(len(buttons), 1, box)
        x, y, width, height = buttons[0]["rect"]
        self.desktop.click(x + width // 2, y + height // 2)
        self.assertEqual(second.wait(timeout=10), 1)

        # The first goes on: its window, its log and its buttons; its replies
        # send the picture of that folder.
        self.assertIsNone(first.process.poll())
        self.assertEqual(log_of(self.desktop.window_texts()), FILE_TEXT)
        first.click("自动回复")
        self.assertTrue(wait_until(lambda: len(first.transcript("picture")) == 2, timeout=30), first.transcript())
        with open(os.path.join(DATA, "mobrek.jpg"), "rb") as f:
            picture = f.read()
        self.assertEqual([(p["bytes"], p["md5"]) for p in first.transcript("picture")],
                         [(len(picture), hashlib.md5(picture).hexdigest())] * 2)
        self.exit_cleanly(first)


if __name__ == "__main__":
    unittest.main()
