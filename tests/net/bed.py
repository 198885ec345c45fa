"""A network of real hosts on this machine: network namespaces joined by a
bridge, made and removed by the test itself.

    hub namespace:  br0 ------------------------------- (every host's link)
                     |            |               |
                    be           c1 (direct)     tb2 <- wirefilter <- vde_switch -> ta2 - bl2 - c2
                                                 (a delayed link: both directions)

Every address lies inside these namespaces (10.213.0.0/24, fd00:213::/64),
which have no route anywhere else, so nothing leaves them. Delay and jitter
come from vde2's wirefilter between two tap devices (this kernel has no
netem), loss, partitions and the idle-connection cut from nftables inside a
host's namespace. Every namespace name starts with "zn<pid>", so what a
killed run left behind is found and removed by the next one."""

import json
import os
import re
import shutil
import signal
import subprocess
import time

V4_NET = "10.213.0."
V6_NET = "fd00:213::"
PREFIX = "zn"


class BedError(Exception):
    """The network could not be made; the message says which step failed."""


def run(*args, check=True, input=None, timeout=30):
    done = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, input=input,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise BedError("%s: %s" % (" ".join(args), done.stderr.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


def namespaces():
    out = run("ip", "netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def pids_in(ns):
    out = run("ip", "netns", "pids", ns, check=False)
    return [int(p) for p in out.split() if p.isdigit()]


def end_processes(ns, grace=3.0):
    """Ends every process this run started inside `ns` (they live only
    there), by their ids: SIGTERM, then SIGKILL after `grace` seconds."""
    pids = pids_in(ns)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while pids_in(ns) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in pids_in(ns):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def remove_namespace(ns):
    end_processes(ns)
    run("ip", "netns", "del", ns, check=False)


def sweep_stale():
    """Removes the namespaces of earlier runs whose process is gone."""
    pattern = re.compile(r"^%s(\d+)[a-z]" % PREFIX)
    for ns in namespaces():
        m = pattern.match(ns)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            remove_namespace(ns)


def why_unusable():
    """None when namespaces, bridges, taps, nftables and vde2 can be used
    here; else the reason."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "nft", "vde_switch", "wirefilter", "squid"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/bootstrap.sh installs it)" % tool
    probe = "%s%dprobe" % (PREFIX, os.getpid())
    try:
        run("ip", "netns", "add", probe)
        run("ip", "-n", probe, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", probe, "tuntap", "add", "tp0", "mode", "tap")
        run("ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe")
    except BedError as e:
        return "network namespaces cannot be made here: %s" % e
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


class Host:
    """One host: a namespace with `eth0` on the network."""

    def __init__(self, bed, name, index, v4, v6):
        self.bed = bed
        self.name = name
        self.ns = "%s%s" % (bed.prefix, name)
        self.index = index
        self.v4 = V4_NET + str(index) if v4 else None
        self.v6 = V6_NET + ("%x" % index) if v6 else None
        self.link = "h%d" % index  # its end in the hub
        self.tables = {}

    def address(self):
        return self.v4 or self.v6

    def url_host(self):
        return self.v4 or "[%s]" % self.v6

    def command(self, args):
        return ["ip", "netns", "exec", self.ns] + list(args)

    def run(self, *args, check=True, input=None, timeout=30):
        return run(*self.command(args), check=check, input=input, timeout=timeout)

    def mac(self):
        info = json.loads(self.run("ip", "-j", "link", "show", "eth0"))
        return info[0]["address"]

    def nft(self, table, text):
        """(Re)places the nftables table `table` (family inet) with `text`."""
        self.run("nft", "delete", "table", "inet", table, check=False)
        if text:
            self.run("nft", "-f", "-", input=("table inet %s {\n%s\n}\n" % (table, text)).encode())
        self.tables[table] = text

    def loss(self, per_mille):
        """Drops `per_mille` of the packets in each direction."""
        rule = "numgen random mod 1000 < %d drop" % per_mille
        self.nft("loss", "chain in { type filter hook input priority -10; policy accept;\n  %s\n}\n"
                         "chain out { type filter hook output priority -10; policy accept;\n  %s\n}" % (rule, rule))

    def cut_from(self, other):
        """A partition: nothing between this host and `other`, either way."""
        rules = []
        for mine, theirs, family in ((self.v4, other.v4, "ip"), (self.v6, other.v6, "ip6")):
            if mine and theirs:
                rules.append("%s saddr %s drop" % (family, theirs))
                rules.append("%s daddr %s drop" % (family, theirs))
        body = "\n".join("  " + r for r in rules)
        self.nft("partition", "chain in { type filter hook input priority -20; policy accept;\n%s\n}\n"
                              "chain out { type filter hook output priority -20; policy accept;\n%s\n}"
                 % (body, body))

    def heal(self):
        self.nft("partition", None)

    def idle_cut(self, seconds=30):
        """A middlebox on this host's link: a TCP flow idle for `seconds` is
        forgotten, and every later packet of it dropped (as a NAT or
        firewall that timed the flow out does)."""
        self.run("sysctl", "-q", "-w", "net.netfilter.nf_conntrack_tcp_loose=0")
        families = [f for f, a in (("ip", self.v4), ("ip6", self.v6)) if a]
        timeouts = "".join("ct timeout idle_%s {\n  protocol tcp\n  l3proto %s\n  policy = { established: %d }\n}\n"
                           % (f, f, seconds) for f in families)
        assign = "".join("  meta nfproto ipv%s ct timeout set \"idle_%s\"\n" % ("4" if f == "ip" else "6", f)
                         for f in families)
        self.nft("middlebox", timeouts +
                 "chain out { type filter hook output priority filter; policy accept;\n"
                 "  ct state invalid drop\n%s}\n"
                 "chain in { type filter hook input priority filter; policy accept;\n"
                 "  ct state invalid drop\n}" % assign)

    def only_way_out(self, proxy, port):
        """Every packet leaves this host for `proxy`:`port` or not at all."""
        allowed = []
        if proxy.v4:
            allowed.append("ip daddr %s tcp dport %d accept" % (proxy.v4, port))
        if proxy.v6:
            allowed.append("ip6 daddr %s tcp dport %d accept" % (proxy.v6, port))
        self.nft("egress", "chain out { type filter hook output priority 0; policy drop;\n"
                           "  oifname \"lo\" accept\n  ct state established,related accept\n"
                           "  meta l4proto ipv6-icmp accept\n  %s\n}" % "\n  ".join(allowed))


class Bed:
    """The namespaces of one case: a hub with the bridge, and hosts on it."""

    def __init__(self, tag, folder):
        sweep_stale()
        self.prefix = "%s%d%s" % (PREFIX, os.getpid(), tag)
        self.folder = folder
        self.hub = "%shub" % self.prefix
        self.hosts = []
        self.made = []
        self.make_namespace(self.hub)
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")

    def make_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.made.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")

    def add_host(self, name, index, v4=True, v6=False, delay_ms=0, jitter_ms=0):
        host = Host(self, name, index, v4, v6)
        self.make_namespace(host.ns)
        run("ip", "-n", self.hub, "link", "add", host.link, "type", "veth", "peer", "name", "eth0",
            "netns", host.ns)
        if delay_ms:
            self.delayed_link(host, delay_ms, jitter_ms)
        else:
            run("ip", "-n", self.hub, "link", "set", host.link, "master", "br0")
        run("ip", "-n", self.hub, "link", "set", host.link, "up")
        if not v4:
            # An IPv6-only host: no IPv4 address at all, not even a link-local one.
            host.run("sysctl", "-q", "-w", "net.ipv4.conf.eth0.arp_ignore=8")
        if v4:
            run("ip", "-n", host.ns, "addr", "add", host.v4 + "/24", "dev", "eth0")
        if v6:
            run("ip", "-n", host.ns, "addr", "add", host.v6 + "/64", "dev", "eth0", "nodad")
        else:
            host.run("sysctl", "-q", "-w", "net.ipv6.conf.eth0.disable_ipv6=1")
        run("ip", "-n", host.ns, "link", "set", "eth0", "up")
        self.hosts.append(host)
        return host

    def delayed_link(self, host, delay_ms, jitter_ms):
        """host's link - bridge blN - tap taN = vde_switch = wirefilter = tap tbN - br0."""
        n = host.index
        ta, tb, bl = "ta%d" % n, "tb%d" % n, "bl%d" % n
        run("ip", "-n", self.hub, "link", "add", bl, "type", "bridge")
        for tap in (ta, tb):
            run("ip", "-n", self.hub, "tuntap", "add", tap, "mode", "tap")
        run("ip", "-n", self.hub, "link", "set", host.link, "master", bl)
        run("ip", "-n", self.hub, "link", "set", ta, "master", bl)
        run("ip", "-n", self.hub, "link", "set", tb, "master", "br0")
        for link in (bl, ta, tb):
            run("ip", "-n", self.hub, "link", "set", link, "up")
        sock = os.path.join(self.folder, "vde%d" % n)
        log = os.path.join(self.folder, "vde%d.log" % n)
        with open(log, "ab") as out:
            subprocess.run(["ip", "netns", "exec", self.hub, "vde_switch", "--daemon", "--hub", "--tap", ta,
                            "--sock", sock], stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True,
                           timeout=10)
        # wirefilter's -d takes the delay in ms, with "+J" for a jitter of J ms either way.
        delay = "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else "%d" % delay_ms
        with open(os.path.join(self.folder, "wirefilter%d.log" % n), "ab") as out:
            subprocess.run(["ip", "netns", "exec", self.hub, "setsid", "-f", "sh", "-c",
                            "sleep infinity | exec wirefilter -v %s:tap://%s -d %s" % (sock, tb, delay)],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True, timeout=10)

    def static_neighbours(self):
        """Static ARP entries between every pair: no ARP storms with many hosts."""
        macs = {h: h.mac() for h in self.hosts}
        for host in self.hosts:
            for other in self.hosts:
                if other is not host and host.v4 and other.v4:
                    host.run("ip", "neigh", "replace", other.v4, "lladdr", macs[other], "dev", "eth0",
                             "nud", "permanent")

    def ping(self, source, target, count=3):
        """Round trips from `source` to `target` in ms (None: no answer)."""
        out = source.run("ping", "-n", "-q", "-c", str(count), "-i", "0.2", "-W", "2", target.address(),
                         check=False, timeout=30)
        m = re.search(r"= [\d.]+/([\d.]+)/", out)
        return float(m.group(1)) if m else None

    def close(self):
        # Hosts first (their daemons), the hub (vde2) last.
        for ns in reversed(self.made):
            remove_namespace(ns)
        self.made = []
