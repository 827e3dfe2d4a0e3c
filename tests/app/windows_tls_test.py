"""tavrin-bot.exe, the program as a person runs it on Windows, against the
simulated service over https under the live host names.

Nothing in the program is for the test: it resolves the names through the
system and connects to port 443, and its TLS (curl over Schannel) trusts the
system's certificate store. The test gives it a world where that leads to
the simulated service: a mount and network namespace of its own, in which
/etc/hosts maps the live names to 127.0.0.1 and the Linux build's tavrin-sim
serves https on 127.0.0.1:443 with a certificate for the names, signed by a
CA that the test makes and puts into the machine's Root store of its own
Wine prefix (trust-test-ca.exe), as an authority that came with Windows is.

Schannel under Wine takes any certificate when it is to trust the system's
store, so under Wine the program would log in without the CA too; what the
store decides is shown as Schannel asks it on Windows, through the system's
chain engine (trust-test-ca.exe --check).

The test runs itself inside the namespaces (unshare; as root, or as root of
a user namespace of its own) and is skipped, saying why, where the system
gives none."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import DesktopTest, ProgramRun, WinePrefix, wait_until  # noqa: E402

BOT = os.environ.get("TAVRIN_BOT", "")
TRUST_CA = os.environ.get("TAVRIN_TRUST_CA", "")
LINUX_SIM = os.environ.get("TAVRIN_LINUX_SIM", "")
WINE_RUN = os.environ.get("TAVRIN_WINE_RUN", "")
WINE_PREFIX = os.environ.get("TAVRIN_WINE_PREFIX", "")
DATA = os.environ.get("TAVRIN_DATA", "")
SHOTS = os.environ.get("TAVRIN_SCREENSHOTS", os.path.join(tempfile.gettempdir(), "tavrin-windows-tls-shots"))

INSIDE = "TAVRIN_TLS_NAMESPACES"  # set in the test's own namespaces
SKIPPED = 77                      # ctest's SKIP_RETURN_CODE for this test

SESSION_HOST = "wx.qq.com"
# The hosts of a login and a session on wx.qq.com: the login host, the
# session host and its push and file hosts.
NAMES = ["login.wx.qq.com", SESSION_HOST, "webpush.wx.qq.com", "file.wx.qq.com"]

SELF = {"UserName": "@self0000000000000000000000000001", "NickName": "小助手"}
ALICE = {"UserName": "@alice000000000000000000000000001", "NickName": "Alice", "RemarkName": "阿丽"}
GREETING = "你好，在吗？"
REPLY = "Alice：[强] [强] [强] 您的消息  小助手  已经收到： " + GREETING
FILE_TEXT = "各位好：\n周六聚餐。\n"
# What the chain engine says (wincrypt.h, winerror.h): a chain that ends at
# no root the system trusts; a certificate not made for the name asked.
PARTIAL_CHAIN = 0x00010000
CN_NO_MATCH = 0x800B010F


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def make_certificates(folder):
    """A CA of the test's own and a server certificate for the live names,
    signed by it; returns (ca.pem, server.pem, server.key)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n"
                "subjectAltName=" + ",".join("DNS:" + n for n in NAMES) + "\n")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    steps = [
        ["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Tavrin test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=" + SESSION_HOST],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "2", "-days", "2",
         "-sha256", "-extfile", extensions, "-out", cert],
    ]
    for step in steps:
        done = run(step)
        if done.returncode != 0:
            raise RuntimeError("openssl failed: %s\n%s" % (" ".join(step), done.stderr))
    return ca, cert, key


class LinuxSim:
    """The Linux build's tavrin-sim: https on 127.0.0.1:443 under the live
    names, its transcript in a file."""

    def __init__(self, folder, scenario, cert, key):
        path = os.path.join(folder, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        self.transcript_file = os.path.join(folder, "transcript.jsonl")
        self.process = subprocess.Popen(
            [LINUX_SIM, "--scenario", path, "--port", "443", "--transcript", self.transcript_file,
             "--live-hosts", SESSION_HOST, "--cert", cert, "--key", key],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.origin = self.process.stdout.readline().strip()
        if self.origin != "https://127.0.0.1:443":
            self.process.kill()
            why = self.process.stderr.read()
            self.stop()
            raise RuntimeError("tavrin-sim did not start: %r %s" % (self.origin, why))

    def transcript(self, event=None):
        try:
            with open(self.transcript_file, encoding="utf-8") as f:
                events = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [e for e in events if event is None or e["event"] == event]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class Bot(ProgramRun):
    """tavrin-bot.exe under Wine in a working folder of its own."""

    def __init__(self, desktop, wine):
        super().__init__(desktop, wine.command([BOT]), DATA, FILE_TEXT.encode(), shots=SHOTS)


class LiveHostsOverSchannel(DesktopTest):
    run_class = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tavrin-tls-")
        cls.ca, cls.cert, cls.key = make_certificates(cls.folder)
        # The same names under a CA that nobody trusts.
        os.mkdir(os.path.join(cls.folder, "other"))
        _, cls.other_cert, _ = make_certificates(os.path.join(cls.folder, "other"))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.wine = WinePrefix()
        self.addCleanup(self.wine.close)

    def trust(self):
        """The test's CA into the machine's Root store. On the test's display:
        the prefix's first program starts Wine's desktop, which every later
        window of the prefix is shown on."""
        trusted = run(self.wine.command([TRUST_CA, self.ca]), env=self.desktop.env())
        self.assertEqual(trusted.returncode, 0, trusted.stderr)

    def check(self, cert, host):
        """What the system's chain engine says of `cert` for `host`: (status,
        the chain's error bits, the SSL policy's error)."""
        done = run(self.wine.command([TRUST_CA, "--check", cert, host]), env=self.desktop.env())
        words = done.stdout.split()
        self.assertEqual(words[0::2], ["chain", "policy"], done.stderr)
        return done.returncode, int(words[1], 16), int(words[3], 16)

    def kept_session_origin(self, bot):
        try:
            with open(bot.path(".tavrin-login"), encoding="utf-8") as f:
                return json.load(f)["session_origin"]
        except (OSError, ValueError, KeyError):
            return None

    def sim(self, scenario):
        sim = LinuxSim(self.folder, scenario, self.cert, self.key)
        self.addCleanup(sim.stop)
        return sim

    def start_bot(self):
        bot = Bot(self.desktop, self.wine)
        self.addCleanup(bot.finish)
        return bot

    def test_a_login_and_a_reply_over_https_to_the_live_names_trusting_the_machines_root_store(self):
        self.trust()
        # The phone confirms the QR code a moment after the program first
        # asks; Alice writes once the program reads the stream.
        sim = self.sim({"account": SELF, "contacts": [ALICE],
                        "login": {"confirm_after_ms": 1500},
                        "incoming": [{"after_ms": 500, "message": {"FromUserName": ALICE["UserName"],
                                                                    "MsgType": 1, "Content": GREETING}}]})
        bot = self.start_bot()
        bot.wait_window(timeout=60)
        bot.click("自动回复")
        replied = wait_until(lambda: sim.transcript("text"), timeout=60)
        bot.screenshot("windows-tls-replied")
        self.assertTrue(replied, "no reply: %s\n%s" % (sim.transcript(), bot.stderr()))
        self.assertEqual([(e["to"], e["content"]) for e in sim.transcript("text")], [(ALICE["UserName"], REPLY)])
        self.assertEqual(sim.transcript("login"), [{"event": "login", "how": "qr", "mode": "desktop",
                                                    "t_ms": sim.transcript("login")[0]["t_ms"]}])
        # Each request reached the host of its role: the service answers an
        # endpoint under no other name, and would have recorded it.
        self.assertEqual(sim.transcript("rejected"), [])
        # The session the program keeps for its next start is the one at
        # the live session host, over https.
        self.assertEqual(self.kept_session_origin(bot), "https://" + SESSION_HOST)
        # The message the reply answers, in the program's trace.
        self.assertTrue(wait_until(lambda: GREETING in bot.stdout()), bot.stdout())
        bot.click("退出")
        self.assertEqual(bot.wait_exit(timeout=30), 0, bot.stderr())

    def test_the_machines_root_store_decides_what_the_system_trusts(self):
        # Schannel under Wine asks the chain engine nothing, so the program
        # there takes these certificates too; on Windows Schannel asks it
        # this, and refuses what it does not trust.
        status, chain, _ = self.check(self.cert, SESSION_HOST)
        self.assertEqual((status, chain), (1, PARTIAL_CHAIN), "trusted before its CA was")
        self.trust()
        # (host asked, certificate, status, chain's errors, policy's error)
        cases = [(name, self.cert, 0, 0, 0) for name in NAMES] + [
            ("wx2.qq.com", self.cert, 1, 0, CN_NO_MATCH),  # a name it was not made for
            ("127.0.0.1", self.cert, 1, 0, CN_NO_MATCH),   # the service's address: names only
        ]
        for host, cert, status, chain, policy in cases:
            with self.subTest(host):
                self.assertEqual(self.check(cert, host), (status, chain, policy))
        with self.subTest("another CA"):
            status, chain, _ = self.check(self.other_cert, SESSION_HOST)
            self.assertEqual((status, chain), (1, PARTIAL_CHAIN))


def enter_namespaces():
    """Runs this file again inside a mount and network namespace of its own
    (and a user namespace when not root); returns its status."""
    missing = [name for name, path in (("TAVRIN_BOT", BOT), ("TAVRIN_TRUST_CA", TRUST_CA),
                                        ("TAVRIN_WINE_RUN", WINE_RUN), ("TAVRIN_DATA", DATA))
               if not (path and os.path.exists(path))]
    if missing:
        print("windows_tls_test: missing %s (ctest sets them)" % ", ".join(missing), file=sys.stderr)
        return 1
    if not (WINE_PREFIX and os.path.isdir(WINE_PREFIX)):
        print("windows_tls_test: no Wine prefix at %r (the fresh_wine_prefix test makes it)" % WINE_PREFIX,
              file=sys.stderr)
        return 1
    if not (LINUX_SIM and os.access(LINUX_SIM, os.X_OK)):
        print("windows_tls_test: the Linux build's tavrin-sim is missing at %r: it serves the https under the "
              "live names (build it with scripts/setup default, or set TAVRIN_LINUX_SIM in the windows build's "
              "CMake cache)" % LINUX_SIM, file=sys.stderr)
        return 1
    unshare, why = namespaces()
    if unshare is None:
        print("windows_tls_test: skipped: no mount and network namespace of its own can be made here (%s), and "
              "without one the live names cannot be mapped to the simulated service without changing the machine"
              % why, file=sys.stderr)
        return SKIPPED
    return subprocess.run(unshare + ["--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                          env=dict(os.environ, **{INSIDE: "1"})).returncode


def shared_mounts():
    """The mounts that share what is mounted on them with another namespace."""
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return [line.split()[4] for line in f
                if any(tag.startswith("shared:") for tag in line.split(" - ")[0].split()[6:])]


def namespaces():
    """The unshare command for a mount and network namespace of this test's
    own, or None and why not. In a chroot the root is no mount point and
    unshare cannot make the mounts private; there they are left as they are,
    but only when none of them is shared with another namespace, so that the
    hosts file mounted inside stays inside."""
    if not shutil.which("unshare"):
        return None, "unshare is missing"
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    private = ["unshare", "--mount", "--net"] + user
    probe = run(private + ["true"])
    if probe.returncode == 0:
        return private, ""
    shared = shared_mounts()
    if shared:
        return None, "%s; and %s share their mounts" % (probe.stderr.strip(), ", ".join(shared))
    unchanged = ["unshare", "--mount", "--propagation", "unchanged", "--net"] + user
    second = run(unchanged + ["true"])
    if second.returncode == 0:
        return unchanged, ""
    return None, "%s; %s" % (probe.stderr.strip(), second.stderr.strip())


def map_the_names():
    """Inside the namespaces: loopback up, and the live names on it."""
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    hosts = tempfile.NamedTemporaryFile("w", prefix="tavrin-tls-hosts-", delete=False)
    hosts.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n" % " ".join(NAMES))
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
    os.unlink(hosts.name)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(enter_namespaces())
    map_the_names()
    unittest.main(verbosity=2)
