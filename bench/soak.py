#!/usr/bin/env python3
"""The soak benchmark: MESSAGES group messages through the real program, each
to be answered once, and what its memory and its log do meanwhile.

soak.py BUILD_DIR WORK_DIR [--messages N] [--groups N] [--members N]

Runs on the display in $DISPLAY. A separate tavrin-sim serves an account with
GROUPS groups of MEMBERS members; bench-remote-bot (the program as tavrin-bot
assembles it, pointed at that service) logs in through a click on 自动回复.
The messages are queued on the service as the program answers them (at most
OUTSTANDING unanswered at a time), so that what is measured is the program at
whatever pace its receiving and replying keep, not a backlog on the service.
Resident memory (VmRSS) is read when 10,000 and when all messages have been
answered; the log's length is what the program reports of its text control.
Then 退出 is clicked, the log at its bound and the dispatch loop live, and
the exit timed: until the window goes, and until the process has ended.
Nothing here asserts: the figures and their ratio to the target are printed."""

import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time

OUTSTANDING = 200
FIRST_MARK = 10_000
LOG_CHARACTERS, LOG_LINES = 1_000_000, 10_000
TARGET_MB = 3.0
EXIT_TARGET_S = 1.0

parser = argparse.ArgumentParser()
parser.add_argument("build")
parser.add_argument("work")
parser.add_argument("--messages", type=int, default=60_000)
parser.add_argument("--groups", type=int, default=20)
parser.add_argument("--members", type=int, default=50)
args = parser.parse_args()
args.build, args.work = os.path.abspath(args.build), os.path.abspath(args.work)
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

own = "@b" + "0" * 30 + "1"
def member(k): return "@m%031x" % k
def group(g): return "@@g%063x" % g


def scenario():
    contacts = []
    for g in range(args.groups):
        members = [{"UserName": own, "NickName": "本人"}]
        members += [{"UserName": member(g * args.members + m), "NickName": "群友%d" % (g * args.members + m),
                     "DisplayName": "群名片%d" % m if m % 3 == 0 else ""} for m in range(args.members)]
        contacts.append({"UserName": group(g), "NickName": "群%d" % g, "ContactFlag": 2051, "MemberList": members})
    return {"account": {"UserName": own, "NickName": "本人"}, "contacts": contacts,
            "login": {"scan_after_ms": 100, "confirm_after_ms": 200}}


def rss_kb(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Transcript:
    """The service's transcript, read as it grows: the replies by the message they quote."""

    REPLY = re.compile(r"已经收到： soak-(\d+)$")

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, ""
        self.replies, self.logins = {}, 0

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except OSError:
            return
        lines = (self.rest + data).split("\n")
        self.rest = lines.pop()
        for line in lines:
            if not line:
                continue
            event = json.loads(line)
            if event["event"] == "login":
                self.logins += 1
            elif event["event"] == "text":
                m = self.REPLY.search(event.get("content", ""))
                if m:
                    self.replies[int(m.group(1))] = self.replies.get(int(m.group(1)), 0) + 1

    def answered(self):
        return len(self.replies)


def log_length(path):
    try:
        with open(path) as f:
            chars, lines = f.read().split()
            return int(chars), int(lines)
    except (OSError, ValueError):
        return None


def main():
    folder = os.path.join(args.work, "soak-folder")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name in ("mobrek.txt", "mobrek.jpg", "favicon.ico"):
        shutil.copy(os.path.join(root, "demo", name), folder)
    scenario_path = os.path.join(args.work, "soak.json")
    transcript_path = os.path.join(args.work, "soak-transcript.jsonl")
    report_path = os.path.join(args.work, "soak-log")
    with open(scenario_path, "w", encoding="utf-8") as f:
        json.dump(scenario(), f, ensure_ascii=False)
    for path in (transcript_path, report_path):
        if os.path.exists(path):
            os.remove(path)

    sim = subprocess.Popen([os.path.join(args.build, "sim", "tavrin-sim"), "--scenario", scenario_path,
                            "--transcript", transcript_path], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    bot = None
    try:
        origin = sim.stdout.readline().strip()
        port = int(origin.rsplit(":", 1)[1])
        env = dict(os.environ, TAVRIN_BENCH_ORIGIN=origin, TAVRIN_BENCH_LOG_REPORT=report_path, NO_AT_BRIDGE="1")
        with open(os.path.join(args.work, "soak-bot.err"), "wb") as err:
            bot = subprocess.Popen([os.path.join(args.build, "bench", "bench-remote-bot")], cwd=folder, env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
        window = None
        for _ in range(300):
            window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(bot.pid)],
                                    capture_output=True, text=True).stdout.split()
            if window:
                break
            time.sleep(0.1)
        if not window:
            print("soak FAILED: the window never showed")
            return 1
        time.sleep(1)
        # The first of the four buttons, 自动回复.
        subprocess.run(["xdotool", "mousemove", "--window", window[0], "50", "30", "click", "1"], check=True)
        transcript = Transcript(transcript_path)
        deadline = time.monotonic() + 60
        while transcript.logins == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
            transcript.read()
        if transcript.logins == 0:
            print("soak FAILED: no login within 60 s")
            return 1
        time.sleep(1)  # the dispatch loop is in its first long poll

        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

        def queue(i):
            g, m = i % args.groups, (i // args.groups) % args.members
            message = {"FromUserName": group(g), "MsgType": 1,
                       "Content": "%s:<br/>soak-%d" % (member(g * args.members + m), i)}
            connection.request("POST", "/sim/queue", json.dumps({"message": message}),
                               {"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                raise RuntimeError("the service refused a queued message: %d" % answer.status)

        started = time.monotonic()
        queued, at_mark, last_progress = 0, None, time.monotonic()
        worst_log = (0, 0)
        while transcript.answered() < args.messages:
            while queued < args.messages and queued - transcript.answered() < OUTSTANDING:
                queue(queued)
                queued += 1
            time.sleep(0.02)
            before = transcript.answered()
            transcript.read()
            if transcript.answered() > before:
                last_progress = time.monotonic()
            if at_mark is None and transcript.answered() >= min(FIRST_MARK, args.messages):
                at_mark = (rss_kb(bot.pid), transcript.answered(), time.monotonic() - started)
            length = log_length(report_path)
            if length:
                worst_log = max(worst_log, length)
            if time.monotonic() - last_progress > 60:
                print("soak FAILED: no reply for 60 s after %d of %d" % (transcript.answered(), args.messages))
                return 1
        elapsed = time.monotonic() - started
        rss_end = rss_kb(bot.pid)
        peak = rss_kb(bot.pid, "VmHWM")
        time.sleep(2)  # late duplicates
        transcript.read()
        time.sleep(1.2)  # the log's report comes once a second
        length = log_length(report_path) or (0, 0)
        worst_log = max(worst_log, length)

        # 退出, the fourth button, as tests/support/desktop.py finds it.
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window[0]], capture_output=True, text=True).stdout.split()
            if "=" in line)
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        share = (width - 10) / 4
        clicked = time.monotonic()
        subprocess.run(["xdotool", "mousemove", "--window", window[0], str(int(5 + share * 3.5)),
                        str(int(5 + (height - 20) / 12)), "click", "1"], check=True)
        window_gone = exited = None
        while time.monotonic() - clicked < 30 and exited is None:
            if window_gone is None and window[0] not in subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--pid", str(bot.pid)],
                    capture_output=True, text=True).stdout.split():
                window_gone = time.monotonic() - clicked
            if bot.poll() is not None:
                exited = time.monotonic() - clicked
            time.sleep(0.01)
    finally:
        if bot and bot.poll() is None:
            bot.terminate()
            try:
                bot.wait(timeout=10)
            except subprocess.TimeoutExpired:
                bot.kill()
        sim.terminate()
        sim.wait(timeout=10)

    missing = sum(1 for i in range(args.messages) if i not in transcript.replies)
    twice = sum(1 for n in transcript.replies.values() if n > 1)
    rss_mark, answered_mark, t_mark = at_mark
    growth_mb = (rss_end - rss_mark) * 1024 / 1e6
    print("method: %d group messages (%d groups of %d members) queued on a separate tavrin-sim as bench-remote-bot"
          % (args.messages, args.groups, args.members))
    print("        answers them, at most %d unanswered at a time; VmRSS of the program when %d and when all have"
          % (OUTSTANDING, FIRST_MARK))
    print("        been answered; the log's length as its text control counts it, read once a second")
    print("answered: %d of %d (%d missing, %d twice) in %.1f s: %.0f replies/s"
          % (transcript.answered(), args.messages, missing, twice, elapsed, args.messages / elapsed))
    print("resident: %.1f MB after %d (at %.1f s), %.1f MB after %d; peak %.1f MB; 1 MB = 10^6 bytes"
          % (rss_mark * 1024 / 1e6, answered_mark, t_mark, rss_end * 1024 / 1e6, args.messages, peak * 1024 / 1e6))
    print("ratio: growth from %d to %d answered = %+.1f MB; target <= +%.0f MB: %s"
          % (answered_mark, args.messages, growth_mb, TARGET_MB, "met" if growth_mb <= TARGET_MB else "MISSED"))
    within = worst_log[0] <= LOG_CHARACTERS and worst_log[1] <= LOG_LINES
    print("log: at most %d characters, %d lines seen (the bound: %d characters, %d lines): %s; at the end %d, %d"
          % (worst_log[0], worst_log[1], LOG_CHARACTERS, LOG_LINES, "within" if within else "OVER", *length))
    print("every message answered once: %s" % ("met" if missing == 0 and twice == 0 else "MISSED"))
    gone = window_gone if window_gone is not None else exited
    if gone is None:
        print("exit: the program had not ended 30 s after 退出: MISSED")
    else:
        print("exit with the log at %d lines: the window gone %.2f s after 退出 (its half second among it), the process"
              " ended after %.2f s; ratio %.2fx the promised second: %s"
              % (length[1], gone, exited if exited is not None else float("nan"), gone / EXIT_TARGET_S,
                 "met" if gone <= EXIT_TARGET_S else "MISSED"))
    print("RESULT soak messages=%d answered=%d missing=%d twice=%d seconds=%.1f rss_mark_mb=%.1f rss_end_mb=%.1f "
          "growth_mb=%.1f peak_mb=%.1f log_chars=%d log_lines=%d exit_window_s=%.2f exit_process_s=%.2f"
          % (args.messages, transcript.answered(), missing, twice, elapsed, rss_mark * 1024 / 1e6,
             rss_end * 1024 / 1e6, growth_mb, peak * 1024 / 1e6, worst_log[0], worst_log[1],
             gone if gone is not None else -1, exited if exited is not None else -1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
