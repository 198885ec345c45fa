#!/usr/bin/env python3
"""The back end as a fleet runs it: health and readiness, Prometheus metrics
scraped by the real prometheus, draining on SIGTERM, the log reopened on
SIGHUP, and the systemd notification protocol with its watchdog. Each case
starts the real `zentu-backend serve` on free loopback ports.

    lifecycle.py CASE --backend PATH
    lifecycle.py --list
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Failure, Serve, check, free_port, login_ticket, wait_until  # noqa: E402


def get(url, headers=None, timeout=10):
    """(status, headers, body) of one GET; HTTP errors are answers too."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Backend(Serve):
    """One `serve` process in a folder of its own."""

    def __init__(self, exe, work, extra=(), env=None, preexec=None):
        super().__init__(exe, work, extra, env, preexec)
        self.api = self.endpoints["api"]
        self.storage = "http://" + self.endpoints["storage"]

    def admin(self, *args):
        return self.run(*args, timeout=30).stdout

    def ticket(self, uid):
        return self.admin("ticket", "--uid", uid).strip()


def raw_connection(url):
    host, port = urllib.parse.urlparse(url).netloc.split(":")
    return socket.create_connection((host, int(port)), timeout=10)


def read_answer(sock, timeout):
    """One whole HTTP answer on `sock`: (status, header text, body)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("connection closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), "\r\n".join(lines[1:]).lower(), body


def case_health(exe, work):
    """Alive always; ready while the database and the object store answer."""
    b = Backend(exe, work)
    try:
        status, _, body = get(b.api + "/healthz")
        check(status == 200 and json.loads(body) == {"status": "alive"}, "healthz: %d %r" % (status, body))
        status, _, body = get(b.api + "/readyz")
        check(status == 200, "readyz: %d %r" % (status, body))
        check(json.loads(body) == {"database": "ok", "objects": "ok", "status": "ready"}, "readyz: %r" % body)
        # The object store's folder gone: not ready, and it says why.
        objects = os.path.join(b.data, "objects")
        os.rename(objects, objects + ".away")
        status, _, body = get(b.api + "/readyz")
        check(status == 503, "readyz without objects: %d" % status)
        doc = json.loads(body)
        check(doc["status"] == "not ready" and doc["database"] == "ok" and "objects" in doc["objects"],
              "readyz without objects: %r" % doc)
        status, _, _ = get(b.api + "/healthz")
        check(status == 200, "healthz stays alive: %d" % status)
        os.rename(objects + ".away", objects)
        status, _, _ = get(b.api + "/readyz")
        check(status == 200, "readyz once the folder is back: %d" % status)
    finally:
        b.stop()


def prometheus_query(base, query):
    status, _, body = get(base + "/api/v1/query?" + urllib.parse.urlencode({"query": query}))
    if status != 200:
        return None
    return json.loads(body)["data"]["result"]


def case_metrics(exe, work):
    """The metrics listener's text is valid for promtool and scraped by the
    real prometheus: requests by route and status, latency buckets, the
    waiting polls."""
    b = Backend(exe, work, ["--metrics-port", "0"])
    prometheus = None
    try:
        metrics = "http://127.0.0.1:%d/metrics" % b.endpoints["metricsPort"]
        ticket = b.ticket("4242")
        for _ in range(3):
            get(b.api + "/healthz")
        status, _, _ = get(b.api + "/1.0/push/poll?appId=10558&since=0&wait=0", {"Authorization": ticket})
        check(status == 200, "poll: %d" % status)
        get(b.api + "/nothing")
        # One poll that waits, seen by the gauge.
        waiting = raw_connection(b.api)
        waiting.sendall(("GET /1.0/push/poll?appId=10558&since=0&wait=30 HTTP/1.1\r\nHost: t\r\n"
                         "Authorization: %s\r\n\r\n" % ticket).encode())
        def scrape():
            status, headers, text = get(metrics)
            check(status == 200 and "text/plain; version=0.0.4" in headers["Content-Type"],
                  "metrics: %d %s" % (status, headers["Content-Type"]))
            text = text.decode()
            # The poll sent last has reached the hub.
            return text if "zentu_backend_waiting_polls 1" in text.splitlines() else None
        text = wait_until(scrape, 10, "the waiting poll in the metrics")
        for line in ['zentu_backend_requests_total{listener="api",route="/healthz",status="200"} 3',
                     'zentu_backend_requests_total{listener="api",route="other",status="404"} 1',
                     'zentu_backend_request_duration_seconds_bucket{listener="api",route="/1.0/push/poll",le="+Inf"} 1',
                     "zentu_backend_waiting_polls 1"]:
            check(line in text.splitlines(), "metrics lack %r:\n%s" % (line, text))
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=30)
        check(lint.returncode == 0, "promtool: %s%s" % (lint.stdout, lint.stderr))

        port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zentu\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % b.endpoints["metricsPort"])
        log = open(os.path.join(work, "prometheus.log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file", config, "--storage.tsdb.path", os.path.join(work, "tsdb"),
             "--web.listen-address", "127.0.0.1:%d" % port], stdout=log, stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d" % port

        def scraped():
            if prometheus.poll() is not None:
                raise Failure("prometheus ended: see %s" % log.name)
            try:
                result = prometheus_query(base, 'zentu_backend_requests_total{route="/healthz",status="200"}')
            except OSError:
                return None
            return result if result else None

        result = wait_until(scraped, 60, "prometheus to scrape the back end", 0.2)
        check(float(result[0]["value"][1]) >= 3, "scraped healthz count: %r" % result)
        up = prometheus_query(base, 'up{job="zentu"}')
        check(up and up[0]["value"][1] == "1", "up: %r" % up)
        p99 = prometheus_query(base, "histogram_quantile(0.99, zentu_backend_request_duration_seconds_bucket)")
        check(p99, "no latency histogram: %r" % p99)
        polls = prometheus_query(base, "zentu_backend_waiting_polls")
        check(polls and polls[0]["value"][1] == "1", "waiting polls: %r" % polls)
        waiting.close()
    finally:
        if prometheus:
            prometheus.terminate()
            try:
                prometheus.wait(20)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait(10)
        b.stop()


def case_drain(exe, work):
    """SIGTERM: the port closes, a waiting poll is answered at once (no
    messages, the connection closed), a part being sent is finished and
    stored, and the process exits 0."""
    b = Backend(exe, work)
    try:
        ticket = b.ticket("4242")
        data = urllib.parse.quote(json.dumps({"fileName": "d.7z"}))
        status, _, body = get(b.api + "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            data, urllib.parse.quote(ticket)), {"Authorization": ticket})
        token = json.loads(body)["data"]["token"]["token"]
        request = urllib.request.Request(b.storage + "/d.7z?uploads", data=b"", method="POST",
                                         headers={"Authorization": token})
        with urllib.request.urlopen(request, timeout=10) as r:
            upload = json.loads(r.read())["uploadid"]

        poll = raw_connection(b.api)
        poll.sendall(("GET /1.0/push/poll?appId=10558&since=0&wait=30 HTTP/1.1\r\nHost: t\r\n"
                      "Authorization: %s\r\n\r\n" % ticket).encode())
        part = os.urandom(300000)
        put = raw_connection(b.storage)
        put.sendall(("PUT /d.7z?partnumber=0&uploadid=%s HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n"
                     "Content-Length: %d\r\n\r\n" % (upload, token, len(part))).encode() + part[:100000])
        time.sleep(0.3)  # both requests have reached the back end
        started = time.monotonic()
        b.process.send_signal(signal.SIGTERM)
        status, headers, body = read_answer(poll, 5)
        check(status == 200 and json.loads(body) == {"last": 0, "messages": []}, "poll: %d %r" % (status, body))
        check("connection: close" in headers, "the poll's answer keeps the connection: %s" % headers)
        check(time.monotonic() - started < 2, "the poll was answered after %.1f s" % (time.monotonic() - started))

        def refused():
            try:
                socket.create_connection(("127.0.0.1", b.endpoints["apiPort"]), timeout=2).close()
                return False
            except ConnectionRefusedError:
                return True
        wait_until(refused, 5, "the API port to refuse connections")
        check(b.process.poll() is None, "serve ended before the part was in")
        put.sendall(part[100000:])
        status, _, body = read_answer(put, 10)
        check(status == 200, "the part in flight: %d %r" % (status, body))
        code = b.process.wait(10)
        check(code == 0, "exit code %d" % code)
        check("stopped (signal 15)" in b.stderr(), b.stderr())
        with open(os.path.join(b.data, "server.log")) as f:
            log = f.read()
        check("draining:" in log and "PUT /d.7z?partnumber=0" in log, log)
    finally:
        b.stop()


def case_sighup(exe, work):
    """SIGHUP opens server.log anew after logrotate moved it away."""
    b = Backend(exe, work)
    try:
        get(b.api + "/healthz?before")
        log = os.path.join(b.data, "server.log")
        os.rename(log, log + ".1")
        b.process.send_signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(log), 5, "a new server.log")
        get(b.api + "/healthz?after")
        check(b.process.poll() is None, "serve ended on SIGHUP")

        def fresh_text():
            with open(log) as f:
                return f.read()
        # The log's own thread writes the line a moment after the answer.
        wait_until(lambda: "/healthz?after" in fresh_text(), 5, "the request's line in the new log")
        fresh = fresh_text()
        with open(log + ".1") as f:
            old = f.read()
        check("reopened the log" in fresh and "/healthz?after" in fresh, "new log: %r" % fresh)
        check("/healthz?before" in old and "/healthz?after" not in old, "old log: %r" % old)
        check(oct(os.stat(log).st_mode & 0o777) == "0o600", "mode %o" % os.stat(log).st_mode)
    finally:
        b.stop()


def case_notify(exe, work):
    """Type=notify: READY=1 once serving, WATCHDOG=1 at half the interval,
    STOPPING=1 on SIGTERM; the abstract socket namespace works too."""
    for abstract in (False, True):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "@zentu-notify-%d" % os.getpid()
            sock.bind("\0" + name[1:])
        else:
            name = os.path.join(work, "notify.sock")
            sock.bind(name)
        sock.settimeout(10)
        b = Backend(exe, os.path.join(work, "a" if abstract else "f"),
                    env={"NOTIFY_SOCKET": name, "WATCHDOG_USEC": "200000"})
        try:
            first = sock.recv(4096).decode()
            check(first.startswith("READY=1\nSTATUS=serving api=" + b.api), "first message: %r" % first)
            started = time.monotonic()
            pings = 0
            while pings < 3:
                message = sock.recv(4096).decode()
                check(message == "WATCHDOG=1", "message: %r" % message)
                pings += 1
            took = time.monotonic() - started
            check(0.15 < took < 1.5, "three pings took %.2f s (interval 0.2 s: one per 0.1 s)" % took)
            b.process.send_signal(signal.SIGTERM)
            while True:
                message = sock.recv(4096).decode()
                if message != "WATCHDOG=1":
                    break
            check(message == "STOPPING=1\nSTATUS=draining", "on SIGTERM: %r" % message)
            check(b.process.wait(10) == 0, "exit code")
        finally:
            b.stop()
            sock.close()


def case_descriptors(exe, work):
    """At its open-file limit the back end keeps answering: polls beyond what
    the limit holds get 503 with Retry-After (and their connection closed),
    ordinary requests are still answered, and the condition is logged once
    with its figures."""
    import resource
    import selectors
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = 700  # reserve 256: 444 polls
    b = Backend(exe, work, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    socks = []
    try:
        key = b.secret()
        port = b.endpoints["apiPort"]
        wanted = 470
        for i in range(wanted):
            s = socket.socket()
            s.bind(("127.0.0.%d" % (2 + i // 200), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(("GET /1.0/push/poll?appId=10558&since=0&wait=30 HTTP/1.1\r\nHost: t\r\n"
                       "Authorization: %s\r\n\r\n" % login_ticket(key, str(50000 + i))).encode())
            socks.append(s)
        selector = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        answers = {}
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            for event, _ in selector.select(0.2):
                data = event.fileobj.recv(65536)
                answers[event.fileobj] = answers.get(event.fileobj, b"") + data
                if not data:
                    selector.unregister(event.fileobj)
        refused = [a for a in answers.values() if a.startswith(b"HTTP/1.1 503")]
        check(len(answers) == wanted - 444, "%d polls answered, expected %d" % (len(answers), wanted - 444))
        check(len(refused) == wanted - 444, "answers: %r" % list(answers.values())[:3])
        for a in refused:
            head = a.decode("latin-1").lower()
            check("retry-after: 10" in head and "connection: close" in head, "refusal: %r" % head)
        started = time.monotonic()
        status, _, _ = get(b.api + "/healthz", timeout=5)
        check(status == 200, "healthz at the limit: %d" % status)
        ticket = login_ticket(key, "99")
        data = urllib.parse.quote(json.dumps({"fileName": "x.7z"}))
        status, _, body = get(b.api + "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            data, urllib.parse.quote(ticket)), {"Authorization": ticket}, timeout=5)
        check(status == 200 and json.loads(body)["data"]["code"] == 1, "token at the limit: %d %r" % (status, body))
        check(time.monotonic() - started < 3, "ordinary requests took %.1f s" % (time.monotonic() - started))
        with open(os.path.join(b.data, "server.log")) as f:
            lines = [l for l in f if "waiting polls at the limit" in l]
        check(len(lines) == 1, "logged %d times" % len(lines))
        check("444 waiting polls (open-file limit 700, 256 kept for other requests); more polls are answered "
              "503 with Retry-After" in lines[0], lines[0])
    finally:
        for s in socks:
            s.close()
        b.stop()


def case_long_query(exe, work):
    """The largest data a request may carry (4096 bytes, every one of them
    percent-encoded) still fits a connection's buffers on a kept-alive
    connection: the log API answers it, and one byte more is refused by the
    API's own envelope, not by the HTTP layer."""
    b = Backend(exe, work)
    try:
        ticket = b.ticket("7")
        s = raw_connection(b.api)
        for pad, status, code in ((1355, 200, 1), (1355, 200, 1), (1400, 400, 0)):
            data = urllib.parse.quote(json.dumps({"uid": "7", "pad": "\u4e2d" * pad}, ensure_ascii=False))
            s.sendall(("GET /1.0/check/isReportNew?data=%s HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\n\r\n"
                       % (data, ticket)).encode())
            got, _, body = read_answer(s, 10)
            check(got == status and json.loads(body)["data"]["code"] == code,
                  "%d bytes of query: %d %r" % (len(data), got, body[:120]))
        s.close()
    finally:
        b.stop()


class Uploader:
    """The storage protocol of one user's upload, request by request."""

    def __init__(self, backend, uid, name):
        self.b, self.name = backend, name
        ticket = backend.ticket(uid)
        data = urllib.parse.quote(json.dumps({"fileName": name}))
        _, _, body = get(backend.api + "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            data, urllib.parse.quote(ticket)), {"Authorization": ticket})
        self.token = json.loads(body)["data"]["token"]["token"]
        self.upload = json.loads(self.send("POST", "?uploads", b""))["uploadid"]

    def send(self, method, query, body):
        request = urllib.request.Request(self.b.storage + "/" + self.name + query, data=body, method=method,
                                         headers={"Authorization": self.token})
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.read()

    def part(self, n, data):
        self.send("PUT", "?partnumber=%d&uploadid=%s" % (n, self.upload), data)

    def complete(self, count):
        return json.loads(self.send("POST", "?uploadid=" + self.upload, b'{"partcount":%d}' % count))


def case_backup(exe, work):
    """A backup taken while uploads run, restored into an empty folder and
    served: the same uploads, objects and tasks as the backup's snapshot,
    every object whole (its recorded SHA-256), an upload under way at the
    backup finished after the restore."""
    import hashlib
    import threading
    b = Backend(exe, os.path.join(work, "f"))
    restored = None
    try:
        part = 2 * 1024 * 1024
        for i in range(2):
            u = Uploader(b, "77", "done%d.7z" % i)
            u.part(0, os.urandom(part))
            u.part(1, os.urandom(1000 + i))
            check(u.complete(2) == {"filestatus": "0"}, "complete")
        pending = Uploader(b, "78", "pending.7z")
        tail = os.urandom(5000)
        pending.part(0, os.urandom(part))
        b.admin("task", "add", "--uid", "77", "--file", '[{"type":"log","file":{"a.log":""}}]')
        stop = threading.Event()
        failures = []

        def keep_uploading():
            n = 0
            while not stop.is_set() and n < 40:
                try:
                    u = Uploader(b, "79", "busy%d.7z" % n)
                    u.part(0, os.urandom(part))
                    u.part(1, os.urandom(100))
                    u.complete(2)
                except Exception as e:
                    failures.append(str(e))
                n += 1
        busy = threading.Thread(target=keep_uploading)
        busy.start()
        time.sleep(0.5)
        backup = os.path.join(work, "backup")
        out = b.admin("backup", "--to", backup)
        check(out.startswith("backed up "), out)
        stop.set()
        busy.join(60)
        check(not busy.is_alive(), "the uploads during the backup did not end within 60 s")
        check(not failures, "uploads during the backup: %s" % failures)
        b.process.send_signal(signal.SIGTERM)
        b.process.wait(30)

        target = os.path.join(work, "a", "data")
        out = subprocess.run([exe, "restore", "--from", backup, "--data", target], capture_output=True, text=True,
                             timeout=60)
        check(out.returncode == 0 and out.stdout.startswith("restored "), out.stdout + out.stderr)
        again = subprocess.run([exe, "restore", "--from", backup, "--data", target], capture_output=True, text=True,
                               timeout=60)
        check(again.returncode == 1 and "holds a database already" in again.stderr, again.stderr)

        def listing(folder, *what):
            return subprocess.run([exe] + list(what) + ["--data", folder, "--json", "--all"], capture_output=True,
                                  text=True, timeout=30, check=True).stdout
        for what in (("uploads",), ("objects",), ("tasks",)):
            check(listing(backup, *what) == listing(target, *what), "%s differ after the restore" % what[0])
        restored = Backend(exe, os.path.join(work, "a"))
        objects = json.loads(listing(target, "objects"))
        rows = objects["items"]
        check(len(rows) >= 2, "objects: %r" % objects)
        for row in rows:
            copy = os.path.join(work, "copy")
            got = subprocess.run([exe, "get", "--data", target, row["name"], "-o", copy], capture_output=True,
                                 text=True, timeout=60)
            check(got.returncode == 0, "get %s: %s" % (row["name"], got.stderr))
            with open(copy, "rb") as f:
                data = f.read()
            check(len(data) == row["size"] and hashlib.sha256(data).hexdigest() == row["sha256"],
                  "%s read back: %d bytes, not the %d recorded or not their SHA-256" % (row["name"], len(data),
                                                                                       row["size"]))
        # The upload under way at the backup goes on where it stood.
        pending.b = restored
        check(json.loads(pending.send("GET", "?getlastpart&uploadid=" + pending.upload, None)) == {"partnumber": "0"},
              "last part after the restore")
        pending.part(1, tail)
        check(pending.complete(2) == {"filestatus": "0"}, "complete after the restore")
    finally:
        b.stop()
        if restored:
            restored.stop()


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?")
    parser.add_argument("--backend")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    work = tempfile.mkdtemp(prefix="zentu-lifecycle-")
    os.makedirs(os.path.join(work, "a"))
    os.makedirs(os.path.join(work, "f"))
    try:
        CASES[args.case](args.backend, work)
    except Failure as e:
        print("FAILED %s: %s" % (args.case, e))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("lifecycle %s: passed" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
