"""The house rules of the source tree: which folder may include which, and
how long a source may grow. A newcomer should know from a file's folder what
it may touch; these checks keep that true."""

import os
import re
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = ["app", "autoreply", "bridge", "broadcast", "chat", "files", "demo", "sim"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LONGEST = 400


def sources(*folders):
    for folder in folders:
        for here, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(here, name)
                    yield os.path.relpath(path, ROOT), open(path, encoding="utf-8").read()


def includes(text):
    return [(kind == "<", name) for kind, name in INCLUDE.findall(text)]


class Layout(unittest.TestCase):
    def test_no_source_of_the_program_or_the_simulated_service_is_over_400_lines(self):
        long = [(path, text.count("\n")) for path, text in sources(*PROGRAM) if text.count("\n") > LONGEST]
        self.assertEqual(long, [])

    def test_only_app_and_demo_include_the_window(self):
        cases = {"autoreply": ("app/",), "broadcast": ("app/",), "bridge": ("app/", "autoreply/", "broadcast/"),
                 "chat": ("app/", "autoreply/", "broadcast/", "bridge/", "sim/", "demo/"),
                 "files": ("app/", "autoreply/", "broadcast/", "bridge/", "chat/", "sim/", "demo/")}
        for folder, forbidden in cases.items():
            for path, text in sources(folder):
                for system, name in includes(text):
                    with self.subTest(path=path, include=name):
                        self.assertFalse(not system and name.startswith(forbidden))
                        self.assertFalse(system and name.startswith("wx/"), "the toolkit below app/")

    def test_the_boundary_stands_without_the_client_behind_it(self):
        for path, text in sources("chat"):
            if path.startswith("chat/web/"):
                continue
            for system, name in includes(text):
                with self.subTest(path=path, include=name):
                    self.assertFalse(not system and name.startswith("chat/web/"))

    def test_nothing_is_loaded_at_run_time(self):
        loaders = [path for path, text in sources(*PROGRAM) if re.search(r"\bdlopen\s*\(", text)]
        self.assertEqual(loaders, [])


if __name__ == "__main__":
    sys.exit(unittest.main())
