"""A short demo session on a virtual display, for machines without one:
auto-reply on, a few of the scenario's messages answered, one broadcast to
the friends, exit. Saves screenshots and the service's transcript.

    headless_session.py TAVRIN_DEMO OUTPUT_FOLDER
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from desktop import BUTTONS, Desktop, button_centre, wait_until  # noqa: E402
import subprocess  # noqa: E402


def main():
    demo, out = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    transcript = os.path.join(out, "transcript.jsonl")
    if os.path.exists(transcript):
        os.remove(transcript)

    def events(kind):
        try:
            with open(transcript, encoding="utf-8") as f:
                return [e for e in map(json.loads, filter(str.strip, f)) if e["event"] == kind]
        except OSError:
            return []

    desktop = Desktop()
    shots = []
    try:
        with open(os.path.join(out, "stderr.txt"), "wb") as err:
            bot = subprocess.Popen([demo, "--transcript", transcript], cwd=os.path.dirname(os.path.abspath(__file__)),
                                   env=desktop.env(), stderr=err)
            window = desktop.find_window(bot.pid)
            if not window:
                sys.exit("the demo's window did not show; see " + err.name)
            geometry = desktop.geometry(window)

            def click(label):
                desktop.click(*button_centre(geometry, BUTTONS[label]))

            def shot(name):
                shots.append(desktop.screenshot(os.path.join(out, name)))

            time.sleep(0.5)
            shot("1-window.png")
            click("自动回复")
            print("auto-reply on: the QR code shows until the simulated phone confirms the scan")
            desktop.find_window(bot.pid, title="扫码登录", timeout=10)
            time.sleep(0.3)
            shot("2-login-qr-code.png")
            wait_until(lambda: events("login"), timeout=20)
            print("logged in; waiting for a few messages to be answered")
            wait_until(lambda: len(events("text")) >= 4, timeout=30)
            shot("3-auto-reply.png")
            answered = len(events("text"))
            click("遍发好友")
            print("broadcast to the friends")
            wait_until(lambda: len(events("text")) >= answered + 5, timeout=30)
            time.sleep(0.6)
            shot("4-broadcast.png")
            click("退出")
            bot.wait(timeout=10)
    finally:
        desktop.close()

    print("\nWhat the simulated service received:")
    for e in events("text") + events("picture") + events("verify"):
        what = e.get("content", "[picture of %s bytes]" % e.get("bytes")) if e["event"] != "verify" else "[friend accepted]"
        print("  to %s: %s" % (e.get("to", e.get("user")), what.replace("\n", " / ")[:70]))
    print("\nScreenshots:")
    for s in shots:
        print("  " + s)
    print("Transcript: " + transcript)


if __name__ == "__main__":
    main()
