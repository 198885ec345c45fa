#!/usr/bin/env python3
"""The collection commands as an operator types them, against the real back
end on loopback with simulated clients (each from a loopback address of its
own, with valid login tickets): times as 90s/30m/12h/7d, users seen within a
time, the download written with --to, the per-user rows' live status (bytes,
percent once the archive's size is known, the client's last poll) and the
commands' usage errors.

    commands.py CASE --build DIR
    commands.py --list
"""

import argparse
import http.client
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Failure, Serve, check, login_ticket  # noqa: E402

FILES = '[{"type":"log","file":{"zentu.log":""}}]'
PART = 2 * 1024 * 1024


class Backend(Serve):
    """One `serve` process with its console, in a folder of its own."""

    def __init__(self, exe, work):
        super().__init__(exe, work, ["--console-port", "0"])
        self.key = self.secret()
        with open(os.path.join(self.data, "admin-token")) as f:
            self.token = f.read().strip()
        self.console = urllib.parse.urlparse(self.endpoints["console"])

    def api(self, method, path, body=None):
        """(status, headers, body bytes) of one admin API request."""
        c = http.client.HTTPConnection(self.console.hostname, self.console.port, timeout=60)
        headers = {"Authorization": "Bearer " + self.token}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        out = (r.status, r.headers, r.read())
        c.close()
        return out

    def api_json(self, method, path, body=None, expect=200):
        status, _, data = self.api(method, path, body)
        check(status == expect, "%s %s: %d %r" % (method, path, status, data[:300]))
        return json.loads(data)


def enc(value):
    return urllib.parse.quote(json.dumps(value, separators=(",", ":")))


class Client:
    """What one user's collection component asks of the back end, from its
    own loopback address."""

    def __init__(self, backend, uid, index):
        self.b = backend
        self.uid = str(uid)
        self.source = ("127.%d.%d.%d" % (1 + index // 60000, (index // 250) % 240 + 1, index % 250 + 2), 0)
        self.ticket = login_ticket(backend.key, self.uid)

    def request(self, port, method, target, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=self.source)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def log_api(self, target, auth=True):
        status, data = self.request(self.b.endpoints["apiPort"], "GET", target,
                                    {"Authorization": self.ticket} if auth else {})
        check(status == 200, "%s: %d %r" % (target, status, data[:200]))
        return json.loads(data)["data"]

    def tasks(self):
        d = self.log_api("/1.0/check/isReportNew?data=" + enc({"uid": self.uid}))
        check(d["code"] == 1, "task info: %r" % d)
        return d["taskInfo"]

    def poll(self):
        status, _ = self.request(self.b.endpoints["apiPort"], "GET", "/1.0/push/poll?appId=10558",
                                 {"Authorization": self.ticket})
        check(status == 200, "poll: %d" % status)

    def storage(self, method, target, token, body=b""):
        status, data = self.request(self.b.endpoints["storagePort"], method, target,
                                    {"Authorization": token, "Content-Length": str(len(body))}, body)
        check(status == 200, "%s %s: %d %r" % (method, target, status, data[:200]))
        return json.loads(data) if data else {}

    def start_upload(self, task):
        name = "%s_20261225120000_mid%s.7z" % (task["taskId"], self.uid)
        d = self.log_api("/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            enc({"fileName": name}), urllib.parse.quote(self.ticket)), auth=False)
        check(d["code"] == 1, "token: %r" % d)
        token = d["token"]["token"]
        upload = self.storage("POST", "/%s?uploads" % name, token)["uploadid"]
        return name, token, upload

    def part(self, name, token, upload, number, data):
        self.storage("PUT", "/%s?partnumber=%d&uploadid=%s" % (name, number, upload), token, data)

    def finish(self, task, name, token, upload, parts):
        self.storage("POST", "/%s?uploadid=%s" % (name, upload), token, json.dumps({"partcount": parts}).encode())
        url = "http://%s/%s" % (self.b.endpoints["storage"], name)
        d = self.log_api("/1.0/report/report?appId=1004&data=" + enc(
            {"uid": self.uid, "url": url, "logId": task["logId"], "file": name}))
        check(d["code"] == 1, "report: %r" % d)

    def fail(self, task, reason):
        d = self.log_api("/1.0/report/fail?data=" + enc({"reason": reason, "logId": int(task["logId"])}))
        check(d["code"] == 1, "fail: %r" % d)


def archive_of(uid):
    """A small archive's bytes, its own for every user."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("zentu.log", "log of user %s\n" % uid)
    return buffer.getvalue()


def member(b, cid, uid):
    rows = b.api_json("GET", "/api/collections/%s/users?uid=%s" % (cid, uid))["items"]
    check(len(rows) == 1, "rows of user %s: %r" % (uid, rows))
    return rows[0]


def case_spellings(exe, work):
    """--seen-within and --expires take 90s/30m/12h/7d; without --name the
    collection is named by how its users were chosen; download --to writes
    the zip that unzip and zipfile read."""
    b = Backend(exe, work)
    try:
        clients = [Client(b, 900 + i, i) for i in range(4)]
        for c in clients[:2]:
            c.poll()
        b.api_json("GET", "/api/clients")  # the polls of the last moment are written
        made = json.loads(b.run("collection", "add", "--seen-within", "1d", "--file", FILES, "--expires", "12h",
                                "--json").stdout)
        check(made["users"] == 2, "seen within a day: %r" % made)
        check(made["name"] == "users seen within 1d", "name: %r" % made["name"])
        check(made["expiresAt"] - made["createdAt"] == 12 * 3600, "expiry: %r" % made)
        shown = b.api_json("GET", "/api/collections/" + made["id"])
        check(json.loads(b.run("collection", "show", made["id"], "--json").stdout) == shown, "show --json")
        listed = json.loads(b.run("collection", "add", "--uids", "902,903", "--file", FILES, "--expires", "90",
                                  "--json").stdout)
        check(listed["name"] == "users listed" and listed["expiresAt"] - listed["createdAt"] == 90, listed)
        # The older spellings (seconds) stay.
        older = json.loads(b.run("collection", "add", "--name", "n", "--polled-within", "86400", "--file", FILES,
                                 "--expires-in", "600", "--json").stdout)
        check(older["users"] == 2 and older["expiresAt"] - older["createdAt"] == 600, older)
        # One user of the first collection uploads and reports its archive.
        c = clients[0]
        tasks = c.tasks()
        check(len(tasks) == 2, "user %s lists %r" % (c.uid, tasks))
        task = next(t for t in tasks if t["logId"] == member(b, made["id"], c.uid)["logId"])
        name, token, upload = c.start_upload(task)
        data = archive_of(c.uid)
        c.part(name, token, upload, 0, data)
        c.finish(task, name, token, upload, 1)
        target = os.path.join(work, "out.zip")
        b.run("collection", "download", made["id"], "--to", target)
        check(os.path.exists(target), "download wrote no file")
        t = subprocess.run(["unzip", "-t", target], capture_output=True, text=True)
        check(t.returncode == 0 and "No errors detected" in t.stdout, "unzip -t: %s" % t.stdout[-300:])
        with zipfile.ZipFile(target) as z:
            check(z.namelist() == ["%s/%s" % (c.uid, name)] and z.read(z.namelist()[0]) == data, z.namelist())
    finally:
        b.stop()


def case_progress(exe, work):
    """A user's row follows its upload: bytes of a whole first part with the
    size still unknown, the percent once the short last part names the size;
    a pending task's row tells when its client last polled."""
    b = Backend(exe, work)
    try:
        made = b.api_json("POST", "/api/collections", {"name": "p", "uids": ["41", "42"],
                                                       "files": json.loads(FILES)}, 201)
        cid = made["id"]
        seen, unseen = Client(b, 41, 0), Client(b, 42, 1)
        check(member(b, cid, "41")["clientLastSeenMs"] == 0, "no poll yet: %r" % member(b, cid, "41"))
        before = int(time.time() * 1000)
        seen.poll()
        b.api_json("GET", "/api/clients")
        row = member(b, cid, "41")
        check(row["clientLastSeenMs"] >= before - 1000, "after a poll: %r" % row)
        check(member(b, cid, "42")["clientLastSeenMs"] == 0, "the other user's client polled")
        task = seen.tasks()[0]
        name, token, upload = seen.start_upload(task)
        data = os.urandom(PART + 4096)
        seen.part(name, token, upload, 0, data[:PART])
        row = member(b, cid, "41")
        check(row["status"] == "uploading" and row["upload"]["bytesReceived"] == PART, "first part: %r" % row)
        check(row["upload"]["percent"] is None, "the size is not known yet: %r" % row["upload"])
        seen.part(name, token, upload, 1, data[PART:])
        row = member(b, cid, "41")
        check(row["upload"]["percent"] == 100 and row["upload"]["bytesReceived"] == len(data), row["upload"])
        seen.finish(task, name, token, upload, 2)
        row = member(b, cid, "41")
        check(row["status"] == "done" and row["clientLastSeenMs"] is None, "done: %r" % row)
        check(b.api_json("GET", "/api/collections/" + cid)["counts"]["done"] == 1, "counts")
        unseen.tasks()
        check(member(b, cid, "42")["status"] == "listed", "listed")
    finally:
        b.stop()


def case_usage(exe, work):
    """Mistakes are told clearly with exit 2, and nothing is made."""
    b = Backend(exe, work)
    try:
        one_of = "name the users with one of --uids U,U,..., --uids-file FILE or --seen-within TIME"
        cases = [
            (["collection", "add", "--file", FILES], one_of),
            (["collection", "add", "--uids", "1", "--seen-within", "1d", "--file", FILES], one_of),
            (["collection", "add", "--uids", "1,2"], "--file is required (the file descriptions every task asks "
             "for: JSON, or @FILE)"),
            (["collection", "add", "--uids", "1", "--file", FILES, "--expires", "7w"],
             "--expires: \"7w\" is not a duration (90s, 30m, 12h, 7d or seconds)"),
            (["collection", "add", "--uids", "1", "--file", FILES, "--expires", "0"],
             "--expires: \"0\" is not a duration (90s, 30m, 12h, 7d or seconds)"),
            (["collection", "add", "--seen-within", "soon", "--file", FILES],
             "--seen-within: \"soon\" is not a duration (90s, 30m, 12h, 7d or seconds)"),
            (["collection", "download", "1"], "collection download needs --data DIR, one ID and --to FILE "
             "(or -o FILE)"),
        ]
        for args, message in cases:
            r = b.run(*args, expect=2)
            check(r.stderr.startswith("zentu-backend: " + message + "\n"), "%s: %r" % (args, r.stderr))
        check(b.api_json("GET", "/api/collections")["items"] == [], "a refused collection was made")
    finally:
        b.stop()


CASES = {"spellings": case_spellings, "progress": case_progress, "usage": case_usage}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?")
    parser.add_argument("--build")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    exe = os.path.join(args.build, "lib", "zentu", "zentu-backend")
    work = tempfile.mkdtemp(prefix="collection-commands-")
    try:
        CASES[args.case](exe, work)
    except Failure as e:
        print("FAIL %s: %s (work folder %s)" % (args.case, e, work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ok %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
