#!/usr/bin/env python3
"""A collection of many users against simulated clients: the real back end
on loopback, each simulated client speaking the component's protocol from a
source address of its own in 127.0.0.0/8 (list its tasks, take a token,
upload its archive in one part, report), some failing with the component's
reason. The collection's counts must equal its per-user rows at each stage,
it must reach done, and its one download must hold every stored archive
(checked with Python's zipfile).

    collection.py --build BUILD_DIR [--users N]"""

import argparse
import concurrent.futures
import hashlib
import hmac
import http.client
import io
import json
import os
import subprocess
import sys
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import Backend, Failure, Tools, check, run_case  # noqa: E402

FILES = [{"type": "log", "file": {"zentu.log": ""}}]
FIRST_UID = 700000
FAILING = 10  # users whose client finds nothing to collect
WORKERS = 32
DEADLINE_S = 240  # the whole run, every request included


class Clients:
    """What the simulated clients share: addresses, the secret, a deadline."""

    def __init__(self, backend):
        self.backend = backend
        with open(os.path.join(backend.data, "login-secret")) as f:
            self.key = bytes.fromhex(f.read().strip())
        api = urllib.parse.urlparse(backend.endpoints["api"])
        self.api = (api.hostname, api.port)
        host, _, port = backend.endpoints["storage"].rpartition(":")
        self.storage = (host.strip("[]"), int(port))
        self.deadline = time.monotonic() + DEADLINE_S

    def ticket(self, uid):
        message = "%s.%d" % (uid, int(time.time()) + 300)
        return message + "." + hmac.new(self.key, message.encode(), hashlib.sha256).hexdigest()

    def request(self, where, index, method, path, headers=None, body=None):
        """One request from client `index`'s own source address; its answer
        as (status, bytes). A request that gets no answer fails the run."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Failure("the run went past its %d s" % DEADLINE_S)
        source = "127.%d.%d.%d" % (1 + index // 62500, (index // 250) % 250, 2 + index % 250)
        conn = http.client.HTTPConnection(where[0], where[1], timeout=min(30, left), source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def api_get(self, index, uid, path):
        status, body = self.request(self.api, index, "GET", path, {"Authorization": self.ticket(uid)})
        check(status == 200, "client %s: %s answered %d %r" % (uid, path.split("?")[0], status, body[:200]))
        return json.loads(body)

    def list_tasks(self, index, uid):
        data = urllib.parse.quote(json.dumps({"uid": str(uid)}))
        answer = self.api_get(index, uid, "/1.0/check/isReportNew?data=" + data)["data"]
        check(answer["isReport"] == 1 and len(answer["taskInfo"]) == 1, "client %s got %r" % (uid, answer))
        return answer["taskInfo"][0]

    def start_upload(self, index, uid, task):
        name = "%s_20261225120000_%08x.7z" % (task["taskId"], index)
        data = urllib.parse.quote(json.dumps({"fileName": name}))
        token = self.api_get(index, uid, "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            data, urllib.parse.quote(self.ticket(uid))))["data"]["token"]["token"]
        status, body = self.request(self.storage, index, "POST", "/%s?uploads" % name, {"Authorization": token})
        check(status == 200, "client %s: initiate answered %d" % (uid, status))
        return name, token, json.loads(body)["uploadid"]

    def finish_upload(self, index, uid, task, upload, archive):
        name, token, upload_id = upload
        status, _ = self.request(self.storage, index, "PUT", "/%s?partnumber=0&uploadid=%s" % (name, upload_id),
                                 {"Authorization": token}, archive)
        check(status == 200, "client %s: part answered %d" % (uid, status))
        status, _ = self.request(self.storage, index, "POST", "/%s?uploadid=%s" % (name, upload_id),
                                 {"Authorization": token}, b'{"partcount":1}')
        check(status == 200, "client %s: complete answered %d" % (uid, status))
        report = {"uid": str(uid), "url": "http://%s:%d/%s" % (self.storage[0], self.storage[1], name),
                  "logId": task["logId"], "file": name}
        answer = self.api_get(index, uid, "/1.0/report/report?appId=1004&data=" + urllib.parse.quote(json.dumps(report)))
        check(answer["data"]["code"] == 1, "client %s: the report was refused: %r" % (uid, answer))

    def fail(self, index, uid, task):
        data = urllib.parse.quote(json.dumps({"reason": "文件或目录不存在", "logId": int(task["logId"])}, ensure_ascii=False))
        answer = self.api_get(index, uid, "/1.0/report/fail?data=" + data)
        check(answer["data"]["code"] == 1, "client %s: the failure was refused" % uid)


def archive_of(uid):
    """A small real zip archive, different per user."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("zentu.log", "log of user %d\n" % uid * 20)
    return out.getvalue()


def every_row(backend, collection_id):
    rows, cursor = [], None
    for _ in range(100):
        page = backend.cli("collection", "users", collection_id, "--limit", "1000",
                           *(["--cursor", cursor] if cursor else []))
        rows += page["items"]
        cursor = page["next"]
        if not cursor:
            return rows
    raise Failure("the rows' pages never ended")


def check_counts(backend, collection_id, expected):
    """The collection's counts equal its rows, and what is expected."""
    shown = backend.cli("collection", "show", collection_id)
    rows = every_row(backend, collection_id)
    by_row = {}
    for r in rows:
        by_row[r["status"]] = by_row.get(r["status"], 0) + 1
    counts = {k: v for k, v in shown["counts"].items() if v}
    check(counts == by_row, "counts %r but rows %r" % (counts, by_row))
    check(counts == expected, "counts %r, expected %r" % (counts, expected))
    check(shown["users"] == len(rows), "%d users but %d rows" % (shown["users"], len(rows)))
    return rows


def case(tools, box, users):
    backend = Backend(tools, box)
    backend.extra_args = ["--console-port", "0"]
    backend.start()
    uids = [FIRST_UID + i for i in range(users)]
    uid_file = box.path("uids.txt")
    with open(uid_file, "w") as f:
        f.write("\n".join(str(u) for u in uids) + "\n")
    made = backend.cli("collection", "add", "--name", "every host's log", "--file", json.dumps(FILES),
                       "--uids-file", uid_file)
    check(made["users"] == users and made["pushed"] == users, "the collection was made as %r" % made)
    cid = made["id"]
    check_counts(backend, cid, {"waiting": users})

    clients = Clients(backend)
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        tasks = list(pool.map(lambda i: clients.list_tasks(i, uids[i]), range(users)))
        check_counts(backend, cid, {"listed": users})
        uploading = users // 4
        started = list(pool.map(lambda i: clients.start_upload(i, uids[i], tasks[i]), range(uploading)))
        check_counts(backend, cid, {"uploading": uploading, "listed": users - uploading})
        archives = {uids[i]: archive_of(uids[i]) for i in range(users - FAILING)}
        list(pool.map(lambda i: clients.finish_upload(i, uids[i], tasks[i], started[i], archives[uids[i]]),
                      range(uploading)))
        list(pool.map(lambda i: clients.finish_upload(i, uids[i], tasks[i], clients.start_upload(i, uids[i], tasks[i]),
                                                      archives[uids[i]]), range(uploading, users - FAILING)))
        list(pool.map(lambda i: clients.fail(i, uids[i], tasks[i]), range(users - FAILING, users)))
    rows = check_counts(backend, cid, {"done": users - FAILING, "failed": FAILING})
    failed = [r for r in rows if r["status"] == "failed"]
    check(all(r["meaning"].startswith("no file selected") for r in failed), "a failure's meaning: %r" % failed[:1])

    # One download of every stored archive, read by an independent reader.
    target = box.path("collection.zip")
    backend.cli("collection", "download", cid, "-o", target, parse=False)
    with zipfile.ZipFile(target) as z:
        check(z.testzip() is None, "the collection's zip is corrupt")
        names = z.namelist()
        check(len(names) == users - FAILING, "the download holds %d archives" % len(names))
        for name in names:
            uid = int(name.split("/", 1)[0])
            check(z.read(name) == archives[uid], "the archive of %s differs from what its client sent" % name)
    tested = subprocess.run(["unzip", "-t", target], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    check(tested.returncode == 0, "unzip -t: %s" % tested.stdout.decode(errors="replace")[-500:])
    # The console's route streams the same bytes.
    with open(os.path.join(backend.data, "admin-token")) as f:
        token = f.read().strip()
    console = urllib.parse.urlparse(backend.endpoints["console"])
    conn = http.client.HTTPConnection(console.hostname, console.port, timeout=60)
    conn.request("GET", "/api/collections/%s/download" % cid, headers={"Authorization": "Bearer " + token})
    answer = conn.getresponse()
    streamed = answer.read()
    conn.close()
    with open(target, "rb") as f:
        check(answer.status == 200 and streamed == f.read(), "the console's download differs (%d)" % answer.status)
    print("collection of %d users: %d done, %d failed, download %d bytes" % (users, users - FAILING, FAILING,
                                                                            len(streamed)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))
    return run_case("console", "collection", lambda box: case(tools, box, args.users), keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
