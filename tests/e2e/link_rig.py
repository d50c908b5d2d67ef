"""Real links for the field tests and benchmarks: a publisher (the capture helper, or Chromium for
comparison) in a network namespace of its own, joined to the test namespace's bridge by a link
that can be delayed and made to jitter (vde2: vde_switch and wirefilter; this kernel has no
netem), made lossy, cut or hit by loss bursts (nftables in the publisher's namespace) and capped
(tc htb on its interface). The LiveKit server and the viewers stay on the test namespace's side
of the bridge, on a clean network.

    test namespace                                    publisher's namespace
    server, viewers on 10.77.0.1 (bridge qvxlan) ---- veth ---- eth0 10.77.0.N
                                                  \\
    delayed: qvxlan - tap B = wirefilter = vde_switch (hub) - tap A - bridge qvxdN - veth

Everything the rig makes is its own: the namespaces have random names and are deleted, the vde
processes are started in sessions of their own and ended by their ids. Needs root inside the
test run's own network namespace.
"""
from __future__ import annotations

import os
import pathlib
import random
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Optional

import livekit_rig

LAN_ADDR = "10.77.0.1"
_PREFIX = 24
_BRIDGE = "qvxlan"
_TABLE = "quorvix_link"


def _run(*cmd: str, stdin: Optional[str] = None) -> str:
    res = subprocess.run(cmd, input=stdin, text=True, capture_output=True)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {res.stderr.strip()}")
    return res.stdout


def _running(group: int) -> bool:
    """Whether the process (negative: a single id) or any member of the group (positive) still
    runs; zombies do not count."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if stat[0] != "Z" and (int(pid) == -group if group < 0 else int(stat[2]) == group):
            return True
    return False


def available() -> Optional[str]:
    """Why real links cannot be made here, or None when they can."""
    if os.environ.get("QUORVIX_NETNS_ACTIVE") != "1":
        return "needs the test run's own network namespace (run as root)"
    missing = [t for t in ("vde_switch", "wirefilter", "nft", "tc", "ip", "ping") if not shutil.which(t)]
    if missing:
        return "missing " + ", ".join(missing) + ": run scripts/setup.sh"
    return None


class Lan:
    """The test namespace's bridge, with the address the server listens on. Use as a context
    manager; publishers' links hang off it."""

    def __init__(self):
        self.addr = LAN_ADDR
        self.links: list[Link] = []

    def __enter__(self) -> "Lan":
        subprocess.run(["ip", "link", "del", _BRIDGE], stderr=subprocess.DEVNULL)
        # A fixed address: a bridge otherwise takes its ports' lowest, which changes as links
        # are delayed and undelayed, and the publishers' ARP caches would point at the old one.
        _run("ip", "link", "add", _BRIDGE, "address", "02:51:76:78:00:01", "type", "bridge")
        _run("ip", "addr", "add", f"{self.addr}/{_PREFIX}", "dev", _BRIDGE)
        _run("ip", "link", "set", _BRIDGE, "up")
        return self

    def __exit__(self, *exc) -> None:
        for link in list(self.links):
            link.close()
        subprocess.run(["ip", "link", "del", _BRIDGE], stderr=subprocess.DEVNULL)

    def server(self, **kw) -> livekit_rig.LiveKitServer:
        """A LiveKit server (not yet started) that the publishers' namespaces reach on the bridge."""
        return livekit_rig.LiveKitServer(host=self.addr, interface=_BRIDGE, **kw)

    def link(self, name: str = "pub") -> "Link":
        link = Link(self, len(self.links) + 1, name)
        self.links.append(link)
        return link


class Link:
    """One publisher's namespace and its link to the bridge. Run the publisher with `command()`.

    delay(ms, jitter): one way, so the round trip gains twice that. loss(percent), bursts(...),
    cut() (silence both ways), cap(kbit): the publisher's packets (its uplink; a cut also drops
    what comes to it). clear() lifts everything but the delay; undelay() lifts that.
    """

    def __init__(self, lan: Lan, n: int, name: str):
        self.lan, self.n = lan, n
        self.netns = f"qvx-{name}-{secrets.token_hex(4)}"
        self.addr = f"10.77.0.{10 + n}"
        self._veth = f"qvxp{n}"
        self._dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvix-link-"))
        self._groups: list[int] = []        # process groups of the vde processes
        self._capped = False
        self._bursts: Optional[threading.Event] = None
        self._burst_thread: Optional[threading.Thread] = None
        self.delay_ms: Optional[tuple[float, float]] = None
        try:
            _run("ip", "netns", "add", self.netns)
            _run("ip", "link", "add", self._veth, "type", "veth", "peer", "name", "eth0", "netns", self.netns)
            self._ns("ip", "link", "set", "lo", "up")
            self._ns("ip", "addr", "add", f"{self.addr}/{_PREFIX}", "dev", "eth0")
            self._ns("ip", "link", "set", "eth0", "up")
            _run("ip", "link", "set", self._veth, "master", _BRIDGE)
            _run("ip", "link", "set", self._veth, "up")
            self._ns("nft", "-f", "-", stdin=f"""
table inet {_TABLE} {{
  chain out {{ type filter hook output priority 0; policy accept; }}
  chain in {{ type filter hook input priority 0; policy accept; }}
}}""")
        except BaseException:
            self.close()
            raise

    def _ns(self, *cmd: str, stdin: Optional[str] = None) -> str:
        return _run("ip", "netns", "exec", self.netns, *cmd, stdin=stdin)

    def command(self, *argv: str) -> list[str]:
        """The command line that runs `argv` in the publisher's namespace (the same process id)."""
        return ["ip", "netns", "exec", self.netns, *argv]

    # ---- delay and jitter

    def delay(self, ms: float, jitter: float = 0) -> None:
        """Each packet, either way, waits `ms` ± `jitter` (uniform) in a wirefilter between the
        publisher's veth and the bridge."""
        self.undelay()
        n, tap_a, tap_b, bridge = self.n, f"qvxa{self.n}", f"qvxb{self.n}", f"qvxd{self.n}"
        for tap in (tap_a, tap_b):
            _run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        _run("ip", "link", "add", bridge, "type", "bridge")
        _run("ip", "link", "set", self._veth, "nomaster")
        _run("ip", "link", "set", self._veth, "master", bridge)
        _run("ip", "link", "set", tap_a, "master", bridge)
        _run("ip", "link", "set", tap_b, "master", _BRIDGE)
        # The new bridge only forwards: were the test namespace to answer ARP on it for the
        # server's address (as Linux does for any local address), the publisher's packets
        # would be delivered there, past the filter.
        pathlib.Path(f"/proc/sys/net/ipv4/conf/{bridge}/arp_ignore").write_text("8")
        pathlib.Path(f"/proc/sys/net/ipv6/conf/{bridge}/disable_ipv6").write_text("1")
        for dev in (tap_a, tap_b, bridge):
            _run("ip", "link", "set", dev, "up")
        sock = self._dir / f"switch{n}"
        log = self._dir / f"vde{n}.log"
        spec = f"{ms:g}+{jitter:g}" if jitter else f"{ms:g}"
        # Sessions of their own; each leader writes its id first, so the group can be ended by it.
        self._spawn(f"vde_switch --daemon --hub --tap {tap_a} --sock {sock} --pidfile {self._dir}/switch{n}.pid",
                    log, "switch")
        if not livekit_rig.wait_until(lambda: (sock / "ctl").exists(), 10, 0.05):
            raise RuntimeError("vde_switch did not start: " + log.read_text(errors="replace")[-500:])
        # wirefilter ends at the end of its input: a pipe that never ends keeps it running.
        self._spawn(f"sleep infinity | wirefilter -v {sock}:tap://{tap_b} -d {spec}", log, "filter")
        self.delay_ms = (ms, jitter)
        # The filter is up once packets pass: a ping both ways at the delay's pace.
        if livekit_rig.wait_until(lambda: self.rtt_ms(count=1, timeout=2) is not None, 15, 0.2) is None:
            raise RuntimeError("no packet passes the delayed link: " + log.read_text(errors="replace")[-500:])

    def _spawn(self, shell: str, log: pathlib.Path, tag: str) -> None:
        pidfile = self._dir / f"{tag}{self.n}.leader"
        pidfile.unlink(missing_ok=True)   # a file of an earlier delay would name an old group
        (self._dir / f"switch{self.n}.pid").unlink(missing_ok=True)
        with open(log, "ab") as out:
            subprocess.run(["setsid", "-f", "sh", "-c", f"echo $$ > {pidfile}; {shell}"],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True)
        leader = livekit_rig.wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(), 5, 0.02)
        if not leader:
            raise RuntimeError(f"{tag} did not start")
        self._groups.append(int(leader))
        if tag == "switch":
            # vde_switch --daemon leaves its group: end the daemon by the id it wrote.
            pid = self._dir / f"switch{self.n}.pid"
            got = livekit_rig.wait_until(lambda: pid.exists() and pid.read_text().strip(), 5, 0.02)
            if got:
                self._groups.append(-int(got))

    def undelay(self) -> None:
        self._end_groups()
        if self.delay_ms is None:
            return
        # (Not /sys: it shows the namespace that mounted it, not ours.)
        _run("ip", "link", "set", self._veth, "nomaster")
        _run("ip", "link", "set", self._veth, "master", _BRIDGE)
        for dev in (f"qvxa{self.n}", f"qvxb{self.n}", f"qvxd{self.n}"):
            subprocess.run(["ip", "link", "del", dev], stderr=subprocess.DEVNULL)
        self.delay_ms = None

    def _end_groups(self) -> None:
        """Ends the vde processes: each group (or the daemon, by the id it wrote), and waits for
        them to be gone."""
        def signal_all(sig):
            alive = False
            for g in self._groups:
                try:
                    os.kill(-g, sig) if g < 0 else os.killpg(g, sig)
                    alive = True
                except ProcessLookupError:
                    pass
            return alive
        if signal_all(signal.SIGTERM):
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and any(_running(g) for g in self._groups):
                time.sleep(0.05)
            signal_all(signal.SIGKILL)
        self._groups.clear()

    def rtt_ms(self, count: int = 10, timeout: float = 10) -> Optional[float]:
        """The median round trip from the publisher's namespace to the server's address now (it
        grows when the machine's CPUs are busy); None when nothing came back."""
        try:
            out = self._ns("ping", "-n", "-c", str(count), "-i", "0.2", "-W", str(max(1, int(timeout))),
                           "-w", str(int(timeout) + 1), self.lan.addr)
        except RuntimeError:
            return None   # ping exits non-zero when no reply came back
        times = sorted(float(t) for t in re.findall(r"time=([\d.]+)", out))
        return times[len(times) // 2] if times else None

    # ---- loss, bursts, cuts and caps (nftables and tc in the publisher's namespace)

    def _rules(self, *rules: str) -> None:
        self._ns("nft", "-f", "-", stdin="\n".join(f"add rule inet {_TABLE} {r}" for r in rules) + "\n")

    def loss(self, percent: float) -> None:
        self._rules(f"out numgen random mod 1000 < {int(percent * 10)} drop")

    def cut(self) -> None:
        """Silence both ways: every packet dropped, nothing refused."""
        self._rules("out oifname != lo drop", "in iifname != lo drop")

    def uncut(self) -> None:
        for chain in ("out", "in"):
            subprocess.run(self.command("nft", "flush", "chain", "inet", _TABLE, chain), stderr=subprocess.DEVNULL)
        self._bursts_off()

    def bursts(self, every: tuple[float, float] = (1.0, 3.0), length: tuple[float, float] = (0.1, 0.3),
               seed: int = 1) -> None:
        """Everything the publisher sends is lost in bursts of `length` seconds, one every `every`
        seconds (both uniform ranges), as on a fading radio link."""
        self._bursts_off()
        stop = threading.Event()
        rnd = random.Random(seed)

        def run():
            while not stop.wait(rnd.uniform(*every)):
                self._set_chain("burst", True)
                stop.wait(rnd.uniform(*length))
                self._set_chain("burst", False)
        self._ns("nft", "add", "chain", "inet", _TABLE, "burst")
        self._rules("out jump burst")
        self._bursts, self._burst_thread = stop, threading.Thread(target=run, name="loss-bursts", daemon=True)
        self._burst_thread.start()

    def _set_chain(self, chain: str, dropping: bool) -> None:
        cmds = f"flush chain inet {_TABLE} {chain}\n"
        if dropping:
            cmds += f"add rule inet {_TABLE} {chain} oifname != lo drop\n"
        try:
            self._ns("nft", "-f", "-", stdin=cmds)
        except RuntimeError:
            pass   # the chain went away with clear()

    def _bursts_off(self) -> None:
        if self._bursts is not None:
            self._bursts.set()
            self._burst_thread.join(5)
            self._bursts = self._burst_thread = None
            subprocess.run(self.command("nft", "flush", "chain", "inet", _TABLE, "out"), stderr=subprocess.DEVNULL)
            subprocess.run(self.command("nft", "delete", "chain", "inet", _TABLE, "burst"), stderr=subprocess.DEVNULL)

    def cap(self, kbit: int) -> None:
        """The publisher's uplink passes an htb class of that rate with a queue of about 200 ms,
        as a home router's uplink buffer."""
        self._ns("tc", "qdisc", "add", "dev", "eth0", "root", "handle", "1:", "htb", "default", "10")
        self._capped = True
        burst = max(1600, kbit * 1000 // 8 // 50)  # 20 ms worth
        self._ns("tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:10", "htb", "rate",
                 f"{kbit}kbit", "ceil", f"{kbit}kbit", "burst", str(burst), "cburst", str(burst))
        limit = max(10, kbit * 1000 // 8 // 5 // 1200)
        self._ns("tc", "qdisc", "add", "dev", "eth0", "parent", "1:10", "handle", "10:", "pfifo", "limit", str(limit))

    def clear(self) -> None:
        """Lifts loss, bursts, cuts and the cap (the delay stays)."""
        self.uncut()
        if self._capped:
            subprocess.run(self.command("tc", "qdisc", "del", "dev", "eth0", "root"), stderr=subprocess.DEVNULL)
            self._capped = False

    def sent_bytes(self) -> int:
        """Bytes the publisher's namespace has sent on its link so far (whatever the publisher)."""
        return int(self._ns("cat", "/sys/class/net/eth0/statistics/tx_bytes").strip())

    def close(self) -> None:
        try:
            self.clear()
        finally:
            self.undelay()
            subprocess.run(["ip", "link", "del", self._veth], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", self.netns], stderr=subprocess.DEVNULL)
            shutil.rmtree(self._dir, ignore_errors=True)
            if self in self.lan.links:
                self.lan.links.remove(self)
