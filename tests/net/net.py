#!/usr/bin/env python3
"""Whole tasks over real networks between hosts on this machine: the back
end and the client hosts `zentu` in network namespaces of their own, with
delay, jitter, loss, partitions, an idle-connection cut, a restart of the
back end's host, many clients, IPv6 alone, and a proxy as the only way out.

    net.py CASE --build BUILD_DIR [--keep]

Exits 77 (skipped) with the reason where namespaces cannot be made. Every
namespace, bridge and daemon of a case is removed when it ends, also when
it fails or is interrupted; what a killed run left is removed by the next."""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import bed  # noqa: E402
import harness  # noqa: E402
from harness import Failure, check, wait_until  # noqa: E402
from e2e import PART, check_entries, make_ca, openssl, zip_entries  # noqa: E402

SKIP = 77
API_PORT = 18080
STORAGE_PORT = 18081
PROXY_PORT = 3128
BE, PROXY, CLIENT = 1, 2, 10  # host numbers: 10.213.0.N, fd00:213::N


class Interrupted(Exception):
    pass


def on_signal(number, _frame):
    raise Interrupted("signal %d" % number)


class NsBackend(harness.Backend):
    """zentu-backend in a host's namespace, on its address and fixed ports."""

    def __init__(self, tools, box, host, extra_args=()):
        super().__init__(tools, box, api_port=API_PORT, storage_port=STORAGE_PORT, bind=host.address())
        self.host = host
        self.extra_args = list(extra_args)

    def serve_command(self):
        return self.host.command(super().serve_command())

    def crash(self):
        """The host goes away at once: SIGKILL, nothing said to anybody."""
        self.process.kill()
        self.process.wait()
        self.process = None


class NsHost(harness.Host):
    """One `zentu` in a client host's namespace, with its own home folder."""

    def __init__(self, tools, box, uid, host, backend, env=None, time_scale=None):
        super().__init__(tools, box, uid, home="home-%s" % host.name, backend=backend, env=env,
                         time_scale=time_scale)
        self.host = host

    def start(self):
        env = harness.process_environment({"TMPDIR": self.sandbox.tmp})
        for name in ("ZENTU_HOME", "ZENTU_COLLECT_TIME_SCALE", "ZENTU_LOGIN_SECRET_FILE", "ZENTU_COLLECT_PROXY",
                     "https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        env.update(self.extra_env)
        command = self.host.command([self.tools.zentu, "--uid", str(self.uid), "--home", self.home,
                                     "--backend", self.backend.endpoints_file])
        self.out = open(os.path.join(self.sandbox.root, "zentu-%s.out" % self.host.name), "ab")
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        return self


class Squid:
    """squid in its own host's namespace; `users` {name: password} for Basic."""

    def __init__(self, box, host, users=None):
        self.box = box
        self.host = host
        self.folder = box.path("squid")
        self.users = users or {}
        self.process = None
        self.exit_problems = []
        box.processes.append(self)

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        # squid drops to its own user: its folder must be reachable for it.
        os.chmod(self.box.root, 0o711)
        os.chmod(self.folder, 0o777)
        auth = ""
        if self.users:
            lines = []
            for user, password in self.users.items():
                hashed = subprocess.run(["openssl", "passwd", "-apr1", password], stdout=subprocess.PIPE,
                                        check=True).stdout.decode().strip()
                lines.append("%s:%s\n" % (user, hashed))
            with open(os.path.join(self.folder, "passwd"), "w") as f:
                f.writelines(lines)
            os.chmod(os.path.join(self.folder, "passwd"), 0o644)
            auth = ("auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd\n"
                    "auth_param basic realm zentu-net\n"
                    "acl users proxy_auth REQUIRED\n"
                    "http_access deny !users\n" % self.folder)
        conf = os.path.join(self.folder, "squid.conf")
        with open(conf, "w") as f:
            f.write("http_port %s:%d\n" % (self.host.url_host(), PROXY_PORT) + auth +
                    "http_access allow all\n"
                    "cache deny all\n"
                    "pinger_enable off\n"
                    "dns_nameservers 127.0.0.1\n"
                    "shutdown_lifetime 0 seconds\n"
                    "pid_filename %s/squid.pid\n"
                    "access_log stdio:%s/access.log\n"
                    "cache_log %s/cache.log\n"
                    "coredump_dir %s\n"
                    "cache_effective_user proxy\n" % ((self.folder,) * 4))
        self.out = open(os.path.join(self.box.root, "squid.out"), "ab")
        self.process = subprocess.Popen(self.host.command(["squid", "-N", "-f", conf]), stdout=self.out,
                                        stderr=subprocess.STDOUT)
        wait_until(lambda: "Accepting HTTP Socket connections" in self.log("cache.log"), 20, "squid to listen")
        return self

    def log(self, name="access.log"):
        try:
            with open(os.path.join(self.folder, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    stop_quietly = stop


# ---------------------------------------------------------------- helpers

def write_files(box, host, sizes):
    """Random (incompressible) files in the host's log folder; name -> bytes."""
    sources = {}
    for i, size in enumerate(sizes):
        name = "part%d.bin" % i
        sources[name] = os.urandom(size)
        box.write(os.path.join(host.folder("log"), name), sources[name])
    return sources


def add_task(backend, uid, sources):
    return backend.add_task(uid, [{"type": "log", "file": {name: "" for name in sources}}])


def check_archive(box, backend, ended, sources, name="got"):
    """The stored object is the task's archive: unzip -t and Python's zipfile
    both read it, and it holds exactly the source files."""
    check(ended["state"] == "done", "task %s ended %s (%s)" % (ended["logId"], ended["state"], ended["reason"]))
    target = box.path("%s.zip" % name)
    data = backend.get(ended["url"].rsplit("/", 1)[-1], target)
    done = subprocess.run(["unzip", "-tq", target], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(done.returncode == 0, "unzip -t: %s" % done.stdout.decode(errors="replace"))
    check_entries(zip_entries(data), sources)
    return data


def one_report(backend, ended):
    reports = [r for r in backend.reports() if r["logId"] == ended["logId"]]
    check(len(reports) == 1 and reports[0]["kind"] == "report", "expected one result report, got %s" % reports)


def figure(case, text, *hosts):
    """One line of the case's figures; with the hosts' retries."""
    if hosts:
        text += ", retries %d" % sum(retries(h) for h in hosts)
    print("net %s: figure: %s" % (case, text), flush=True)


def retries(host):
    """Upload steps tried again and parts that failed, as the host logged them."""
    log = host.log()
    return log.count("upload step failed, retry") + log.count("upload file result=[-1]") \
        + log.count("query the task list again")


class Case:
    def __init__(self, name, tools, box):
        self.name = name
        self.tools = tools
        self.box = box
        os.makedirs(box.path("bed"), exist_ok=True)
        self.bed = bed.Bed(name[:3], box.path("bed"))

    def backend_host(self, v4=True, v6=False, delay_ms=0):
        return self.bed.add_host("be", BE, v4=v4, v6=v6, delay_ms=delay_ms)

    def close(self):
        for process in reversed(self.box.processes):
            process.stop_quietly()
        self.bed.close()


def timed_task(case, backend, host, uid, sources, timeout):
    started = time.monotonic()
    task = add_task(backend, uid, sources)
    ended = backend.wait_task_ended(task["logId"], timeout=timeout, host=host)
    return task, ended, time.monotonic() - started


# ------------------------------------------------------------------ cases

def case_proxy(case):
    """(g) A whole task over https through squid with Basic credentials, squid
    the only way out of the client's namespace; then squid down: the
    failure that the host logs names the proxy."""
    be = case.backend_host()
    px = case.bed.add_host("px", PROXY)
    cl = case.bed.add_host("c1", CLIENT)
    cl.only_way_out(px, PROXY_PORT)
    make_ca(case.box, "ca")
    openssl(case.box, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=%s" % be.v4, "-keyout", "server.key", "-out", "server.csr")
    case.box.write("server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                 "subjectAltName=IP:%s\n" % be.v4)
    openssl(case.box, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    backend = NsBackend(case.tools, case.box, be, ["--tls-cert", case.box.path("server.pem"), "--tls-key",
                                                   case.box.path("server.key"), "--tls-ca",
                                                   case.box.path("ca.pem")]).start()
    check(backend.endpoints["api"] == "https://%s:%d" % (be.v4, API_PORT), "api %s" % backend.endpoints["api"])
    squid = Squid(case.box, px, {"zentu": "p@ss word"}).start()
    uid = 920001
    host = NsHost(case.tools, case.box, uid, cl, backend, time_scale=10,
                  env={"ZENTU_COLLECT_PROXY": "http://zentu:p%%40ss%%20word@%s:%d" % (px.v4, PROXY_PORT)}).start()
    host.wait_connected(timeout=30)
    sources = write_files(case.box, host, [2 * PART + 4321, 1000])
    _, ended, seconds = timed_task(case, backend, host, uid, sources, 90)
    check_archive(case.box, backend, ended, sources)
    access = squid.log()
    for port in (API_PORT, STORAGE_PORT):
        check("CONNECT %s:%d" % (be.v4, port) in access, "squid saw no CONNECT to port %d:\n%s" % (port, access))
    log = host.log()
    check("proxy=[http://%s:%d (with credentials) for every request (ZENTU_COLLECT_PROXY)]" % (px.v4, PROXY_PORT)
          in log, "the proxy setting is not logged as expected")
    check("p@ss" not in log and "p%40ss" not in log, "the proxy's password is in the host log")
    figure(case.name, "https task through squid done in %.1f s" % seconds, host)

    # The usual variable in its place takes every client the same way.
    status, _ = host.terminate()
    check(status == 0, "zentu exited with %d after SIGTERM" % status)
    # Its TLS connections through the tunnel closed before the application
    # went, not in Qt's teardown after it (which warns of a null object).
    check("QObject::" not in host.log(), "Qt warned at the host's exit:\n%s"
          % "\n".join(l for l in host.log().splitlines() if "QObject::" in l))
    host = NsHost(case.tools, case.box, uid, cl, backend, time_scale=10,
                  env={"https_proxy": "zentu:p%%40ss%%20word@%s:%d" % (px.v4, PROXY_PORT),
                       "no_proxy": "localhost,10.213.0.99"}).start()
    host.wait_connected(timeout=30)
    sources = write_files(case.box, host, [PART + 1])
    _, ended, seconds = timed_task(case, backend, host, uid, sources, 90)
    check_archive(case.box, backend, ended, sources, name="got2")
    check("proxy=[http://%s:%d (with credentials) for https (https_proxy), direct to localhost,10.213.0.99 "
          "(no_proxy)]" % (px.v4, PROXY_PORT) in host.log(), "the usual proxy variables are not logged as expected")
    figure(case.name, "https task through squid named by https_proxy done in %.1f s" % seconds, host)

    # The proxy goes down in the middle of the next upload: the part client,
    # the facility and the push poll each say which proxy failed them.
    slow_link(cl, PROXY_PORT, 1024)
    stored = len(backend.part_puts())
    task = add_task(backend, uid, write_files(case.box, host, [3 * PART]))
    wait_until(lambda: len(backend.part_puts()) > stored, 60, "a part of the second task")
    squid.stop()
    through = "through proxy [http://%s:%d]" % (px.v4, PROXY_PORT)
    host.wait_log("CWinInetHttpBase::SendRequest request %s failed" % through, timeout=60)
    host.wait_log("service connection not connected, appId=[10558], reason=[%s" % through, timeout=60)
    host.wait_log("status=[0] error=[99] %s: no connection through the proxy" % through, timeout=60)
    check(backend.task(task["logId"])["state"] == "pending", "a task ended with the only way out down")


def case_slow_lossy(case):
    """(a) 100 ms round trips +-20 ms with 1% loss each way: the push wakes
    the host up (long before its own first poll at 60 s) and the whole task
    is done."""
    be = case.backend_host()
    cl = case.bed.add_host("c1", CLIENT, delay_ms=50, jitter_ms=10)
    cl.loss(10)
    rtt = case.bed.ping(cl, be, 10)
    # Busy CPUs add to the round trip; the delay itself is never below 80 ms.
    check(rtt is not None and 80 <= rtt <= 300, "round trip %s ms, not about 100" % rtt)
    backend = NsBackend(case.tools, case.box, be).start()
    uid = 920002
    host = NsHost(case.tools, case.box, uid, cl, backend).start()
    host.wait_connected(timeout=40)
    sources = write_files(case.box, host, [PART + 99999, 777])
    pushed = time.monotonic()
    task = add_task(backend, uid, sources)
    host.wait_log("push message", timeout=30)
    woke = time.monotonic() - pushed
    ended = backend.wait_task_ended(task["logId"], timeout=50, host=host)
    seconds = time.monotonic() - pushed
    check(seconds < 55, "the task took %.0f s: the host's own poll, not the push, found it" % seconds)
    check_archive(case.box, backend, ended, sources)
    one_report(backend, ended)
    figure(case.name, "rtt %.0f ms, push seen after %.1f s, task done in %.1f s" % (rtt, woke, seconds), host)


def case_idle_cut(case):
    """(d) A middlebox forgets TCP flows idle for 12 s (the back end closes
    its own idle connections at 10 s, so only the waiting long polls are
    cut): every poll of 25 s dies silently, the host notices within its
    40 s poll time-out and polls again, and a push sent into a dead poll
    still arrives."""
    be = case.backend_host()
    cl = case.bed.add_host("c1", CLIENT)
    cl.idle_cut(int(os.environ.get("ZENTU_NET_IDLE_CUT", "12")))
    backend = NsBackend(case.tools, case.box, be).start()
    uid = 920003
    host = NsHost(case.tools, case.box, uid, cl, backend).start()
    host.wait_connected(timeout=30)
    connected = time.monotonic()
    # The waiting poll is cut 12 s after it went quiet; the push comes later.
    time.sleep(max(0.0, connected + 16 - time.monotonic()))
    sources = write_files(case.box, host, [300000])
    pushed = time.monotonic()
    task = add_task(backend, uid, sources)
    host.wait_log("push message", timeout=50)
    late = time.monotonic() - pushed
    check(late <= 45, "the push arrived %.0f s after it was sent" % late)
    check("service connection not connected, appId=[10558], reason=[Operation timed out" in host.log(),
          "no poll was seen to time out: the middlebox cut nothing")
    ended = backend.wait_task_ended(task["logId"], timeout=90, host=host)
    check_archive(case.box, backend, ended, sources)
    one_report(backend, ended)
    figure(case.name, "push into a cut poll arrived after %.1f s" % late, host)


def slow_link(host, port, kbytes_per_second):
    """What the host sends to `port` moves at about this rate, so a fault
    can land in the middle of a part."""
    host.nft("rate", "chain out { type filter hook output priority 10; policy accept;\n"
                     "  tcp dport %d limit rate over %d kbytes/second burst 64 kbytes drop\n}"
             % (port, kbytes_per_second))


def upload_under_way(case, uid, size):
    """The back end's host and one client host 10 ms away whose sending to
    the storage port is slowed to 1 MiB/s, and a task of one file of `size`
    bytes under way: its first part stored. Returns (be, cl, backend, host,
    sources, task, when the task was added)."""
    be = case.backend_host()
    cl = case.bed.add_host("c1", CLIENT, delay_ms=10)
    slow_link(cl, STORAGE_PORT, 1024)
    backend = NsBackend(case.tools, case.box, be).start()
    host = NsHost(case.tools, case.box, uid, cl, backend, time_scale=60).start()
    host.wait_connected(timeout=30)
    sources = write_files(case.box, host, [size])
    started = time.monotonic()
    task = add_task(backend, uid, sources)
    wait_until(lambda: len(backend.part_puts()) >= 1, 60, "the first stored part")
    return be, cl, backend, host, sources, task, started


def case_partition(case):
    """(b) A partition of 90 s in the middle of a part: the upload resumes by
    itself once the network is back and completes: one object, one report.
    (The back-offs run on the host's fast clock; the partition is real.)"""
    be, cl, backend, host, sources, task, started = upload_under_way(case, 920004, 4 * PART + 5)
    time.sleep(0.5)
    stored_before = len(backend.part_puts())
    cl.cut_from(be)
    be.cut_from(cl)
    cut = time.monotonic()
    partition = float(os.environ.get("ZENTU_NET_PARTITION", "90"))
    host.wait_log("ZoneUploadThread upload file result=[-1]", timeout=partition + 5)
    check(backend.task(task["logId"])["state"] == "pending", "the task ended during the partition")
    time.sleep(max(0.0, cut + partition - time.monotonic()))
    cl.heal()
    be.heal()
    healed = time.monotonic()
    ended = backend.wait_task_ended(task["logId"], timeout=150, host=host)
    resumed = time.monotonic() - healed
    check_archive(case.box, backend, ended, sources)
    one_report(backend, ended)
    completes = [r for r in backend.requests() if r[0] == "storage" and r[1] == "POST" and "uploadid=" in r[2]
                 and r[3] == 200]
    check(len(completes) == 1, "expected one completed upload, the storage completed %d" % len(completes))
    check(stored_before < 5, "the partition came after the last part")
    figure(case.name, "partition %.0f s at part %d; done %.1f s after it healed, %.1f s in all"
          % (partition, stored_before, resumed, time.monotonic() - started), host)


def case_backend_restart(case):
    """(c) The back end's host goes down in the middle of the upload (the
    process killed, its link down) and comes back on its address: the task
    is done, one report."""
    be, _, backend, host, sources, task, started = upload_under_way(case, 920005, 3 * PART + 5)
    backend.crash()
    be.run("ip", "link", "set", "eth0", "down")
    time.sleep(5)
    be.run("ip", "link", "set", "eth0", "up")
    backend.start()
    ended = backend.wait_task_ended(task["logId"], timeout=150, host=host)
    check_archive(case.box, backend, ended, sources)
    one_report(backend, ended)
    figure(case.name, "back end's host down 5 s during the upload; task done in %.1f s"
           % (time.monotonic() - started), host)


def case_many_clients(case):
    """(e) 20 client hosts, each on a slow link (100 ms round trips +-20 ms),
    get a task at once from one back end: every task is done with its own
    archive."""
    count = int(os.environ.get("ZENTU_NET_CLIENTS", "20"))
    be = case.backend_host()
    hosts = [case.bed.add_host("c%d" % i, CLIENT + i, delay_ms=50, jitter_ms=10) for i in range(count)]
    case.bed.static_neighbours()
    backend = NsBackend(case.tools, case.box, be).start()
    clients = []
    for i, h in enumerate(hosts):
        clients.append(NsHost(case.tools, case.box, 921000 + i, h, backend).start())
    for client in clients:
        client.wait_connected(timeout=60)
    sources = [write_files(case.box, c, [PART + 1000 * i, 100]) for i, c in enumerate(clients)]
    started = time.monotonic()
    tasks = [add_task(backend, c.uid, s) for c, s in zip(clients, sources)]
    times = []
    for client, task, files in zip(clients, tasks, sources):
        ended = backend.wait_task_ended(task["logId"], timeout=150, host=client)
        times.append(time.monotonic() - started)
        check_archive(case.box, backend, ended, files, name="got-%d" % client.uid)
        one_report(backend, ended)
    figure(case.name, "%d clients, all done in %.1f s (first seen done after %.1f s)"
           % (count, max(times), min(times)), *clients)


def case_ipv6(case):
    """(f) Back end and client with IPv6 addresses alone: push, task and
    report over IPv6."""
    be = case.backend_host(v4=False, v6=True)
    cl = case.bed.add_host("c1", CLIENT, v4=False, v6=True, delay_ms=10)
    backend = NsBackend(case.tools, case.box, be).start()
    check(backend.endpoints["storage"] == "[%s]:%d" % (be.v6, STORAGE_PORT),
          "storage at %s" % backend.endpoints["storage"])
    uid = 920006
    host = NsHost(case.tools, case.box, uid, cl, backend).start()
    host.wait_connected(timeout=30)
    sources = write_files(case.box, host, [PART + 3, 10])
    _, ended, seconds = timed_task(case, backend, host, uid, sources, 50)
    check_archive(case.box, backend, ended, sources)
    one_report(backend, ended)
    check(ended["url"].startswith("http://[%s]:%d/" % (be.v6, STORAGE_PORT)), "reported URL %s" % ended["url"])
    figure(case.name, "IPv6-only task done in %.1f s" % seconds, host)


CASES = {
    "proxy": case_proxy,
    "slow_lossy": case_slow_lossy,
    "idle_cut": case_idle_cut,
    "partition": case_partition,
    "backend_restart": case_backend_restart,
    "many_clients": case_many_clients,
    "ipv6": case_ipv6,
}

# Each case's own bound: it fails (and cleans up) before ctest's time-out.
BUDGET = {"partition": 330, "many_clients": 330, "backend_restart": 240, "idle_cut": 200}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES) + ["settings"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tools = harness.Tools(args.build)
    if args.case == "settings":
        return harness.run_case("net", "settings", lambda box: case_settings(tools, box), keep=args.keep)
    reason = bed.why_unusable()
    if reason:
        print("net %s: skipped: %s" % (args.case, reason))
        return SKIP
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("the case ran past its bound")))
    signal.alarm(BUDGET.get(args.case, 150))

    def run(box):
        case = Case(args.case, tools, box)
        try:
            CASES[args.case](case)
        finally:
            signal.alarm(0)
            case.close()
    return harness.run_case("net", args.case, run, keep=args.keep)


def case_settings(tools, box):
    """An address that does not parse stops zentu at its start: one line on
    the terminal naming the variable, exit 2, nothing run."""
    cases = [
        ({"ZENTU_COLLECT_LOG_API": "127.0.0.1:18080"},
         'zentu: ZENTU_COLLECT_LOG_API is not a URL with a scheme and a host (http://host:port): "127.0.0.1:18080"'),
        ({"ZENTU_COLLECT_UPLOAD_HOST": "http://127.0.0.1:18081"},
         'zentu: ZENTU_COLLECT_UPLOAD_HOST is not a storage address host:port (no scheme, no path): '
         '"http://127.0.0.1:18081"'),
        ({"ZENTU_COLLECT_PROXY": "proxy:3128"},
         "zentu: ZENTU_COLLECT_PROXY is not a URL with a scheme and a host (http://host:port)"),
    ]
    for env, line in cases:
        home = box.path("home")
        full = harness.process_environment(env)
        done = subprocess.run([tools.zentu, "--uid", "5", "--home", home], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=full, timeout=30)
        text = done.stdout.decode(errors="replace")
        check(done.returncode == 2, "exit %d for %s: %s" % (done.returncode, env, text))
        check(text == line + "\n", "terminal said %r, expected %r" % (text, line))
        check(not os.path.exists(os.path.join(home, "log", "zentu.log")), "zentu ran with %s" % env)


if __name__ == "__main__":
    sys.exit(main())
