#!/usr/bin/env python3
"""End-to-end tests of the whole system: the real host client `zentu` (which
loads the real component) and the real back end, as separate processes on
loopback.

    e2e.py CASE --build BUILD_DIR [--keep]

Each case runs in a sandbox of its own (ports, back-end data, host folder,
temporary folder), removed afterwards unless the case fails or --keep is
given."""

import argparse
import io
import math
import os
import socket
import sqlite3
import subprocess
import sys
import time
import zipfile

from harness import (Backend, Host, Skipped, Tools, check, free_port, process_environment, run_case,
                     wait_until)

PART = 2 * 1024 * 1024
REASON_MISSING = "文件或目录不存在"
REASON_TOO_LARGE = "超过设置文件最大值"
REASON_PACKING = "压缩失败"
RECORD_MEMBERS = ["reportType", "taskId", "status"]


class Test:
    def __init__(self, tools, box):
        self.tools = tools
        self.box = box


# ---------------------------------------------------------------- helpers

def zip_entries(data):
    """name -> bytes of an archive, checked by Python's own zip reader."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        bad = z.testzip()
        check(bad is None, "entry %r of the archive is corrupt" % bad)
        return {info.filename: z.read(info) for info in z.infolist()}


def check_entries(entries, expected):
    missing = sorted(set(expected) - set(entries))
    extra = sorted(set(entries) - set(expected))
    check(not missing and not extra, "archive entries differ: missing %s, unexpected %s" % (missing, extra))
    for name, data in expected.items():
        check(entries[name] == data, "entry %s does not hold the source file's bytes" % name)


def stored_object(backend, task, target):
    check(task["state"] == "done", "task %s ended %s (%s)" % (task["logId"], task["state"], task["reason"]))
    name = task["url"].rsplit("/", 1)[-1]
    return name, backend.get(name, target)


def wait_statuses(host, task_id, expected, timeout=10):
    wait_until(lambda: host.statuses(task_id) == expected, timeout,
               "data-report statuses %s for task %r (have %s)" % (expected, task_id, host.statuses(task_id)))
    for record in host.records():
        check(record["eventId"] == "20016125" and record["productKey"] == "pczentu",
              "unexpected data-report record %s" % record)
        check(list(record["text"].keys()) == RECORD_MEMBERS, "record members out of order: %s" % record)


def folder_is_empty(path):
    return not os.path.exists(path) or not os.listdir(path)


def check_clean(host, archive_name=None):
    """Nothing left in the staging folder; the uploaded archive deleted."""
    check(folder_is_empty(host.staging), "staging folder %s not empty: %s"
          % (host.staging, os.listdir(host.staging) if os.path.exists(host.staging) else []))
    if archive_name is None:
        wait_until(lambda: folder_is_empty(host.archives), 10, "the local archive to be deleted")
    else:
        wait_until(lambda: not os.path.exists(os.path.join(host.archives, archive_name)), 10,
                   "the local archive %s to be deleted" % archive_name)


def upload_of(backend, predicate):
    for upload in backend.uploads():
        if predicate(upload):
            return upload
    return None


def start_pair(test, uid, scale=None, env=None):
    backend = Backend(test.tools, test.box).start()
    host = Host(test.tools, test.box, uid, backend=backend, time_scale=scale, env=env).start()
    host.wait_connected()
    return backend, host


def start_stalled_upload(test, uid, megabytes, stall_ms):
    """A pair whose task uploads "big.bin" of random bytes with every part
    held `stall_ms`; returns once the storage holds a part."""
    backend, host = start_pair(test, uid)
    payload = os.urandom(megabytes * 1024 * 1024)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), payload)
    backend.fault("--kind", "part", "--stall", str(stall_ms), "--count", "100")
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    wait_until(lambda: upload_of(backend, lambda u: u["contiguousParts"] >= 1), 30, "a stored part")
    return backend, host, payload, task


def part_count(size):
    return max(1, math.ceil(size / PART))


# ------------------------------------------------------------------ cases

def case_collect(test):
    """A task pushed to a running host is collected, uploaded and reported."""
    uid = 900001
    extra = test.box.path("extra")
    backend, host = start_pair(test, uid, env={"E2E_EXTRA": extra})
    log = host.folder("log")
    sources = {}
    for i, age in ((1, 300), (2, 200), (3, 100)):  # client3 newest
        test.box.write(os.path.join(log, "client%d.log" % i), "client log %d\n" % i * 50, age)
    sources["client3.log"] = ("client log 3\n" * 50).encode()
    sources["client2.log"] = ("client log 2\n" * 50).encode()
    sources["tree/x.txt"] = b"in a folder\n"
    sources["tree/sub/y.bin"] = os.urandom(300 * 1024)
    sources["u.txt"] = b"update check\n"
    sources["abs.txt"] = b"named by an absolute path\n"
    test.box.write(os.path.join(log, "tree", "x.txt"), sources["tree/x.txt"])
    test.box.write(os.path.join(log, "tree", "sub", "y.bin"), sources["tree/sub/y.bin"])
    test.box.write(os.path.join(host.folder("update"), "u.txt"), sources["u.txt"])
    test.box.write(os.path.join(extra, "abs.txt"), sources["abs.txt"])

    task = backend.add_task(uid, [
        {"type": "log", "file": {"client[latest_2]": "", "tree": ""}},
        {"type": "update", "file": {"u.txt": ""}},
        {"type": "absolute", "file": {"%E2E_EXTRA%/abs.txt": ""}},
    ])
    ended = backend.wait_task_ended(task["logId"], host=host)
    _, data = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(data), sources)
    wait_statuses(host, task["taskId"], [0])
    reports = [r for r in backend.reports() if r["logId"] == task["logId"]]
    check(len(reports) == 1 and reports[0]["kind"] == "report" and reports[0]["uid"] == str(uid),
          "expected one result report, got %s" % reports)
    check_clean(host)
    status, _ = host.terminate()
    check(status == 0, "zentu exited with %d after SIGTERM" % status)


def case_kill_resume(test):
    """SIGKILL during packaging and during the upload; the next start resumes
    from the parts the storage holds."""
    uid = 900002
    backend, host = start_pair(test, uid)
    big = os.urandom(12 * 1024 * 1024)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), big)
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])

    # 1: killed while the archive is being built (the pauses make that take a second)
    host.wait_log("start compressFile")
    check(host.count(", result: ") == 0, "packaging ended before the kill")
    host.kill()

    # 2: built again, killed after some parts are stored. The first kill
    # may leave the settings lock file beside the task's resume file empty
    # (made, not yet written): the restart must not wait on it.
    tasks = os.path.join(host.folder("business"), "collect", "tasks")
    os.makedirs(tasks, exist_ok=True)
    open(os.path.join(tasks, task["taskId"] + ".ini.lock"), "wb").close()
    backend.fault("--kind", "part", "--stall", "300", "--count", "100")
    host.start()
    host.wait_connected(times=2)
    started = time.monotonic()
    backend.push(uid)
    host.wait_log("start upload, file: ", timeout=25)
    took = time.monotonic() - started
    check(took < 10, "packing and recording the archive took %.1f s beside a stale lock file" % took)
    print("e2e kill_resume: packed and recorded in %.2f s beside a stale empty lock file" % took)
    wait_until(lambda: upload_of(backend, lambda u: u["contiguousParts"] >= 2), 30, "two stored parts")
    archives = os.listdir(host.archives)
    check(len(archives) >= 1, "no local archive during the upload")
    newest = max(archives, key=lambda n: os.path.getmtime(os.path.join(host.archives, n)))
    with open(os.path.join(host.archives, newest), "rb") as f:
        local = f.read()
    host.kill()
    time.sleep(0.8)  # a stalled part in flight settles one way or the other
    upload = upload_of(backend, lambda u: u["name"] == newest)
    check(upload is not None and upload["state"] == "receiving", "no unfinished upload of %s" % newest)
    held = upload["contiguousParts"]
    total = part_count(len(local))
    check(0 < held < total, "held %d of %d parts: the kill was not in mid-upload" % (held, total))

    # 3: resumed
    backend.fault("--clear")
    mark = len(backend.requests())
    host.start()
    host.wait_connected(times=3)
    backend.push(uid)
    ended = backend.wait_task_ended(task["logId"], host=host)
    name, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check(name == newest, "stored %s, expected the archive already built (%s)" % (name, newest))
    check(stored == local, "the stored object differs from the local archive")
    check_entries(zip_entries(stored), {"big.bin": big})
    since = backend.requests()[mark:]
    puts = [r for r in since if r[0] == "storage" and r[1] == "PUT"]
    initiates = [r for r in since if r[1] == "POST" and r[2].endswith("?uploads")]
    check(len(puts) == total - held, "sent %d parts after the restart, expected %d of %d"
          % (len(puts), total - held, total))
    check(not initiates, "the restart began a new upload instead of resuming")
    check(host.count("bResume: true") >= 1, "the restart did not resume the upload")
    wait_statuses(host, task["taskId"], [0])
    # (An archive whose packaging was killed may stay beside it.)
    check_clean(host, name)


def case_token_expiry(test):
    """Tokens expired by the back end in mid-upload: refreshed, completed."""
    uid = 900003
    backend, host = start_pair(test, uid, scale=1000)
    payload = os.urandom(6 * 1024 * 1024)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), payload)
    # The first part is held long enough that the tokens expire in mid-upload,
    # and the refusal comes after the token throttle (300 ms at this scale).
    backend.fault("--kind", "part", "--stall", "2500", "--count", "1")
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    wait_until(lambda: any(r[2].startswith("/1.0/check/getToken") for r in backend.requests()), 20,
               "the first token")
    time.sleep(1.0)
    backend.fault("--expire-tokens")
    ended = backend.wait_task_ended(task["logId"], host=host)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    requests = backend.requests()
    refused = [r for r in requests if r[0] == "storage" and r[3] == 403]
    tokens = [r for r in requests if r[2].startswith("/1.0/check/getToken")]
    check(refused, "no storage request was refused after the tokens expired")
    check(len(tokens) >= 2, "no new token was fetched (%d token requests)" % len(tokens))
    check(host.count("force: false") >= 1, "the refresh was not an unforced token request")
    wait_statuses(host, task["taskId"], [0])


def case_two_hosts(test):
    """Two hosts of one user on one machine, the same task at the same moment:
    exactly one uploads it."""
    uid = 900004
    backend = Backend(test.tools, test.box).start()
    first = Host(test.tools, test.box, uid, backend=backend).start()
    second = Host(test.tools, test.box, uid, backend=backend).start()
    first.wait_connected(times=2)
    test.box.write(os.path.join(first.folder("log"), "big.bin"), os.urandom(4 * 1024 * 1024))
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    backend.wait_task_ended(task["logId"], host=first)
    second.check_running()
    wait_statuses(first, task["taskId"], [0])
    time.sleep(1.5)  # room for a second upload to show itself
    uploads = backend.uploads()
    check(len(uploads) == 1, "%d uploads for one task" % len(uploads))
    puts = backend.part_puts()
    check(len(puts) == uploads[0]["partCount"], "%d part requests for %d parts" % (len(puts), uploads[0]["partCount"]))
    check(first.count("Info:start new task") == 1, "the task was started %d times" % first.count("Info:start new task"))
    check(first.statuses(task["taskId"]) == [0], "records %s" % first.statuses(task["taskId"]))
    for host in (first, second):
        status, _ = host.terminate()
        check(status == 0, "zentu exited with %d after SIGTERM" % status)


def case_two_instance_race(test):
    """Two hosts of one user on one host folder; task a pushed, task b a
    moment later, a few times: each task uploaded once, reported once, and
    its URL holds its own files."""
    import race
    race.check_race(test.tools, test.box, 900020, trials=3)


def case_kill_packing(test):
    """kill -9 while the archive is being written: the restarted host
    removes the partial archive before anything else, then packs the task
    anew and completes it."""
    uid = 900021
    backend = Backend(test.tools, test.box).start()
    host = Host(test.tools, test.box, uid, backend=backend).start()
    host.wait_connected()
    payload = os.urandom(24 * 1024 * 1024)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), payload)
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])

    def partial():
        names = os.listdir(host.archives) if os.path.exists(host.archives) else []
        sized = [n for n in names if os.path.getsize(os.path.join(host.archives, n)) > 0]
        return sized[0] if sized else None
    name = wait_until(partial, 30, "a partial archive")
    host.kill()
    check(os.path.exists(os.path.join(host.archives, name)), "the partial archive is there after the kill")

    host.start()
    wait_until(lambda: not os.path.exists(os.path.join(host.archives, name)), 20, "the partial archive to go")
    host.wait_connected()
    backend.push(uid)
    ended = backend.wait_task_ended(task["logId"], timeout=60, host=host)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    check_clean(host)


def case_report_retry(test):
    """A report refused four times ends its task with status 5: four reports,
    the archive and resume state gone, no second look at the task list, and
    a later listing of the still pending task uploads nothing again. A report
    that gets no answer (its connection dropped) keeps the archive, and the host's own
    second look at the task list (60 s later, 3 s at this scale) only reports
    again; the storage holds one complete upload per task."""
    uid = 900022
    backend, host = start_pair(test, uid, scale=20)
    # The host's own first poll (3 s after its start at this scale) is over
    # before the tasks exist: a push lists each.
    host.wait_log("slotUploadInfo data=")

    def add(name):
        test.box.write(os.path.join(host.folder("log"), name), b"report %s\n" % name.encode())
        return backend.add_task(uid, [{"type": "log", "file": {name: ""}}])

    def reports_of(task):
        return [r for r in backend.reports() if r["logId"] == task["logId"]]

    def uploads_of(task):
        return [u for u in backend.uploads() if u["name"].startswith(task["taskId"] + "_")]

    backend.fault("--kind", "report", "--code0", "--count", "4")
    refused = add("r1.log")
    wait_statuses(host, refused["taskId"], [5], timeout=30)
    check(len(reports_of(refused)) == 4, "reports of the refused task: %d" % len(reports_of(refused)))
    check(backend.task(refused["logId"])["state"] == "pending", "the refused task is still pending")
    check_clean(host)
    uploads = uploads_of(refused)
    check(len(uploads) == 1 and uploads[0]["state"] == "complete", "uploads of the refused task: %s" % uploads)

    # Dropped twice: an HTTP client sends a request once more when a re-used
    # connection dies under it.
    backend.fault("--kind", "report", "--drop", "--count", "2")
    lost = add("r2.log")
    wait_until(lambda: len(reports_of(lost)) >= 1, 30, "the lost report")
    check(not folder_is_empty(host.archives), "the archive stays while its report is not acknowledged")
    host.wait_log("query the task list again in [60] s: the result report was not answered")
    ended = backend.wait_task_ended(lost["logId"], host=host)
    wait_statuses(host, lost["taskId"], [0])
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"r2.log": b"report r2.log\n"})
    check(len(uploads_of(lost)) == 1 and uploads_of(lost)[0]["state"] == "complete",
          "uploads of the task: %s" % uploads_of(lost))
    check_clean(host)

    # Both second looks at the list (and the pushes) listed the refused task
    # again: nothing of it ran again.
    check(host.count("was refused, not run again") >= 1, "the refused task was not listed again")
    check(host.count("the result report was refused") == 0, "a refusal was followed by a second look")
    check(len(reports_of(refused)) == 4 and len(uploads_of(refused)) == 1, "the refused task ran again")
    check(host.statuses(refused["taskId"]) == [5], "records of the refused task: %s" % host.statuses(refused["taskId"]))


def case_late_listing(test):
    """A task-info answer held back 2 s by a proxy arrives after the answer
    to a newer request: t1 runs, a push asks for the list (answer {t1},
    held), t3 is added and pushed (answer {t1, t3}, at once), t3 is queued,
    and the older answer arriving last drops nothing: t3 is run and done."""
    import json
    from urllib.parse import urlsplit
    from holdingproxy import HoldingProxy
    uid = 900024
    backend = Backend(test.tools, test.box).start()
    api = urlsplit(backend.endpoints["api"])
    proxy = HoldingProxy(api.hostname, api.port).start()
    try:
        endpoints = dict(backend.endpoints, api="http://127.0.0.1:%d" % proxy.port)
        secret = backend.endpoints.get("secretFile")
        if secret and not os.path.isabs(secret):
            endpoints["secretFile"] = os.path.join(backend.data, secret)
        through = test.box.path("through-proxy.json")
        with open(through, "w") as f:
            json.dump(endpoints, f)

        class ThroughProxy:
            endpoints_file = through
        host = Host(test.tools, test.box, uid, backend=ThroughProxy()).start()
        host.wait_connected()
        # t1 stays running for a few seconds: every part is held 1.5 s.
        test.box.write(os.path.join(host.folder("log"), "t1.bin"), os.urandom(8 * 1024 * 1024))
        test.box.write(os.path.join(host.folder("log"), "t3.log"), b"t3\n")
        backend.fault("--kind", "part", "--stall", "1500", "--count", "100")
        t1 = backend.add_task(uid, [{"type": "log", "file": {"t1.bin": ""}}])
        host.wait_log("start upload, file: ")
        listings = host.count("slotUploadInfo data=")
        proxy.hold_next_listing(2.0)
        backend.push(uid)
        check(proxy.held.wait(10), "the held listing never reached the back end")
        t3 = backend.add_task(uid, [{"type": "log", "file": {"t3.log": ""}}])
        host.wait_log("Info:add task, taskId=%s" % t3["taskId"], timeout=10)
        host.wait_log("slotUploadInfo data=", timeout=10, times=listings + 2)
        check(host.count("drop task") == 0, "the late answer dropped a task:\n%s" % host.log()[-3000:])
        backend.fault("--clear")
        for task in (t1, t3):
            ended = backend.wait_task_ended(task["logId"], timeout=60, host=host)
            check(ended["state"] == "done", "task %s ended %s" % (task["taskId"], ended))
        mine = [u for u in backend.uploads() if u["name"].startswith(t3["taskId"] + "_")]
        check(len(mine) == 1 and mine[0]["state"] == "complete", "uploads of t3: %s" % mine)
        print("e2e late_listing: listings seen %d, drop lines %d, t3 uploads %d"
              % (host.count("slotUploadInfo data=") - listings, host.count("drop task"), len(mine)))
        status, _ = host.terminate()
        check(status == 0, "zentu exited with %d" % status)
    finally:
        proxy.stop()


def case_resume_checked(test):
    """A restart finds the task's archive changed (same size, same time,
    other bytes), then a resume file naming a file outside the archive
    folder: each time the task is packed anew and uploaded under a new
    upload id, the stored object holds the task's own file, and the outside
    file is still there."""
    uid = 900023
    backend, host, payload, task = start_stalled_upload(test, uid, 6, 300)
    host.kill()
    (name,) = os.listdir(host.archives)
    archive = os.path.join(host.archives, name)
    stat = os.stat(archive)
    with open(archive, "r+b") as f:
        f.write(os.urandom(stat.st_size))
    os.utime(archive, ns=(stat.st_atime_ns, stat.st_mtime_ns))

    backend.fault("--clear")
    host.start()
    host.wait_connected(times=2)
    backend.push(uid)
    ended = backend.wait_task_ended(task["logId"], host=host, timeout=60)
    stored_name, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check(stored_name != name, "the changed archive %s was uploaded" % name)
    check_entries(zip_entries(stored), {"big.bin": payload})
    check("archive=[%s] changed (sha256)" % archive in host.log(), "no line says why the archive was dropped")
    ids = [u["uploadId"] for u in backend.uploads()]
    check(len(set(ids)) == 2, "upload ids %s: the new archive needs a new one" % ids)
    wait_statuses(host, task["taskId"], [0])  # killed: no status 4
    check_clean(host)

    # A resume file that names a file outside the archive folder.
    outside = test.box.write("precious.7z", b"not the task's")
    host.terminate()
    second = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}], task_id="outside1", push=False)
    test.box.write(os.path.join(host.folder("business"), "collect", "tasks", "outside1.ini"),
                   "[General]\nTaskId=outside1\nZipPath=%s\nuploadId=U-old\nchunk=2097152\nzone=127.0.0.1:1\n"
                   % outside)
    host.start()
    host.wait_connected(times=3)
    backend.push(uid)
    ended = backend.wait_task_ended(second["logId"], host=host, timeout=60)
    _, stored = stored_object(backend, ended, test.box.path("got2.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    check("ZipPath=[%s] is not an archive in" % outside in host.log(), "no line says why the state was dropped")
    with open(outside, "rb") as f:
        check(f.read() == b"not the task's", "the outside file was changed")
    check_clean(host)


def case_missing_files(test):
    """Every file missing: failure feedback with status 1."""
    uid = 900005
    backend, host = start_pair(test, uid)
    task = backend.add_task(uid, [
        {"type": "log", "file": {"nothere.log": "", "gone[latest_2]": ""}},
        {"type": "absolute", "file": {test.box.path("nowhere", "x.txt"): ""}},
    ])
    ended = backend.wait_task_ended(task["logId"], host=host)
    check(ended["state"] == "failed" and ended["reason"] == REASON_MISSING,
          "task ended %s with reason %r" % (ended["state"], ended["reason"]))
    wait_statuses(host, task["taskId"], [1])
    fails = [r for r in backend.reports() if r["kind"] == "fail" and r["logId"] == task["logId"]]
    check(len(fails) == 1, "expected one failure feedback, got %s" % fails)
    check(not backend.uploads(), "something was uploaded")


def case_size_limit(test):
    """An archive over the task's size limit: failure feedback with status 3."""
    uid = 900006
    backend, host = start_pair(test, uid, scale=1000)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), os.urandom(1024 * 1024 + 64 * 1024))
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}], size=1)
    ended = backend.wait_task_ended(task["logId"], host=host)
    check(ended["state"] == "failed" and ended["reason"] == REASON_TOO_LARGE,
          "task ended %s with reason %r" % (ended["state"], ended["reason"]))
    wait_statuses(host, task["taskId"], [3])
    check(not backend.uploads(), "an archive over the limit was uploaded")


def case_sigterm(test):
    """SIGTERM in mid-upload: prompt exit 0, a status-4 record, and the next
    start resumes."""
    uid = 900007
    backend, host, payload, task = start_stalled_upload(test, uid, 10, 400)
    status, took = host.terminate()
    check(status == 0, "zentu exited with %d after SIGTERM" % status)
    check(took < 5, "zentu took %.1f s to stop" % took)
    check(host.statuses(task["taskId"]) == [4], "records after the stop: %s" % host.statuses(task["taskId"]))
    time.sleep(0.8)
    upload = upload_of(backend, lambda u: u["state"] == "receiving")
    check(upload is not None, "no unfinished upload after the stop")
    held = upload["contiguousParts"]

    backend.fault("--clear")
    mark = len(backend.requests())
    host.start()
    host.wait_connected(times=2)
    backend.push(uid)
    ended = backend.wait_task_ended(task["logId"], host=host)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    total = part_count(len(stored))
    puts = backend.part_puts(since=mark)
    check(len(puts) == total - held, "sent %d parts after the restart, expected %d of %d"
          % (len(puts), total - held, total))
    wait_statuses(host, task["taskId"], [4, 0])
    check_clean(host)


def case_unreachable(test):
    """The back end is not there when the host starts; the host keeps running
    and completes the task once it is."""
    uid = 900008
    api, storage = free_port(), free_port()
    data = test.box.path("data")
    host = Host(test.tools, test.box, uid, env={
        "ZENTU_COLLECT_LOG_API": "http://127.0.0.1:%d" % api,
        "ZENTU_COLLECT_UPLOAD_HOST": "127.0.0.1:%d" % storage,
        "ZENTU_COLLECT_DOWNLOAD_HOST": "127.0.0.1:%d" % storage,
        "ZENTU_LOGIN_SECRET_FILE": os.path.join(data, "login-secret"),
    }).start()
    host.wait_log("service connection not connected")
    time.sleep(1.5)
    host.check_running()
    backend = Backend(test.tools, test.box, api_port=api, storage_port=storage).start()
    host.wait_connected(timeout=30)
    test.box.write(os.path.join(host.folder("log"), "a.log"), b"late but there\n")
    task = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}])
    ended = backend.wait_task_ended(task["logId"], host=host)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"a.log": b"late but there\n"})
    wait_statuses(host, task["taskId"], [0])


def case_backend_restart(test):
    """The back end goes away and comes back afresh (its push numbering starts
    again at 1): the host reconnects and still gets the task's push."""
    uid = 900011
    api, storage = free_port(), free_port()
    secret = test.box.write("secret", os.urandom(32).hex() + "\n")
    os.chmod(secret, 0o600)
    first = Backend(test.tools, test.box, api, storage, name="data1", secret_file=secret).start()
    host = Host(test.tools, test.box, uid, env={
        "ZENTU_COLLECT_LOG_API": "http://127.0.0.1:%d" % api,
        "ZENTU_COLLECT_UPLOAD_HOST": "127.0.0.1:%d" % storage,
        "ZENTU_COLLECT_DOWNLOAD_HOST": "127.0.0.1:%d" % storage,
        "ZENTU_LOGIN_SECRET_FILE": secret,
    }).start()
    host.wait_connected()
    for _ in range(3):
        first.push(uid)
    host.wait_log("onCollectServiceDataArrived", times=3)
    first.stop()
    host.wait_log("service connection not connected")
    second = Backend(test.tools, test.box, api, storage, name="data2", secret_file=secret).start()
    host.wait_connected(times=2, timeout=30)
    test.box.write(os.path.join(host.folder("log"), "a.log"), b"after the restart\n")
    task = second.add_task(uid, [{"type": "log", "file": {"a.log": ""}}])
    ended = second.wait_task_ended(task["logId"], host=host)
    _, stored = stored_object(second, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"a.log": b"after the restart\n"})
    wait_statuses(host, task["taskId"], [0])


def run_zentu(command, env=None):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30,
                          env=process_environment(env))
    return done.returncode, done.stdout.decode(errors="replace")


def case_usage(test):
    """The command line: help names every option and setting; bad usage exits
    2; a host without its component exits 1 with the reason."""
    zentu = test.tools.zentu
    status, text = run_zentu([zentu, "--help"])
    check(status == 0, "--help exited with %d" % status)
    for word in ("--uid", "--home", "--backend", "--secret-file", "ZENTU_HOME", "ZENTU_COLLECT_LOG_API",
                 "ZENTU_COLLECT_UPLOAD_HOST", "ZENTU_COLLECT_DOWNLOAD_HOST", "ZENTU_COLLECT_STORAGE_SCHEME",
                 "ZENTU_COLLECT_CA_FILE", "ZENTU_COLLECT_PELL_PRODUCT", "ZENTU_COLLECT_PELL_APP_ID",
                 "ZENTU_COLLECT_TIME_SCALE", "ZENTU_LOGIN_SECRET_FILE", "TMPDIR"):
        check(word in text, "--help does not mention %s" % word)
    home = test.box.path("home")
    for args in ([], ["--uid", "0"], ["--uid", "-1"], ["--uid", "007"], ["--uid", "18446744073709551616"],
                 ["--uid", "12x"], ["--uid", "1", "extra"], ["--uid", "1", "--bogus"],
                 ["--uid", "1", "--home", home, "--backend", test.box.path("missing.json")]):
        status, text = run_zentu([zentu] + args)
        check(status == 2, "zentu %s exited with %d, expected 2: %s" % (" ".join(args), status, text.strip()))
    for bad_text in ('{"api":"ftp://x","storage":"h/../p"}',
                     '{"api":"http://127.0.0.1:1\\nX-Evil: 1","storage":"127.0.0.1:2"}',
                     '{"api":"http://127.0.0.1:1/a b","storage":"127.0.0.1:2"}',
                     '{"api":"http://","storage":"127.0.0.1:2"}'):
        bad = test.box.write("bad.json", bad_text)
        status, _ = run_zentu([zentu, "--uid", "1", "--home", home, "--backend", bad])
        check(status == 2, "an endpoints file with unusable values was accepted (%d): %s" % (status, bad_text))
    lonely = test.box.path("lonely")
    os.makedirs(lonely)
    copied = os.path.join(lonely, "zentu")
    with open(zentu, "rb") as src, open(copied, "wb") as dst:
        dst.write(src.read())
    os.chmod(copied, 0o755)
    # The framework libraries come from the build's folder; the component does not.
    lib = os.path.dirname(zentu)
    status, text = run_zentu([copied, "--uid", "1", "--home", home], env={"LD_LIBRARY_PATH": lib})
    check(status == 1 and "libzentucollect.so" in text,
          "a host without its component: status %d, output %r" % (status, text.strip()))


def files_named(root, prefix):
    found = []
    for folder, dirs, files in os.walk(root):
        found += [os.path.join(folder, n) for n in dirs + files if n.startswith(prefix)]
    return found


def case_traversal(test):
    """A taskId that climbs folders ("../../x") writes nothing outside the
    host's folders and is reported unchanged."""
    uid = 900009
    backend, host = start_pair(test, uid)
    test.box.write(os.path.join(host.folder("log"), "a.log"), b"a\n")
    before = set(os.listdir(test.box.root))
    task = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}], task_id="../../x")
    check(task["taskId"] == "../../x", "the back end changed the taskId: %r" % task["taskId"])

    def ended():
        host.check_running()
        stray = files_named(test.box.root, "x_")
        check(not stray, "files written outside the host's folders: %s" % stray)
        t = backend.task(task["logId"])
        return t if t["state"] != "pending" else None
    done = wait_until(ended, 40, "the task to end", interval=0.02)
    check(set(os.listdir(test.box.root)) == before,
          "new entries beside the host's folders: %s" % sorted(set(os.listdir(test.box.root)) - before))
    name, stored = stored_object(backend, done, test.box.path("got.zip"))
    check("/" not in name and name.startswith(".._.._x_"), "unexpected object name %r" % name)
    check_entries(zip_entries(stored), {"a.log": b"a\n"})
    wait_statuses(host, "../../x", [0])


def case_link_cycle(test):
    """A listed folder with a link cycle and links that lead outside: the task
    completes and nothing outside the listed folder is read."""
    uid = 900010
    backend, host = start_pair(test, uid)
    tree = os.path.join(host.folder("log"), "tree")
    test.box.write(os.path.join(tree, "a.txt"), b"a\n")
    test.box.write(os.path.join(tree, "sub", "b.txt"), b"b\n")
    os.symlink("..", os.path.join(tree, "sub", "loop"))
    os.symlink(".", os.path.join(tree, "sub", "self"))
    secret = test.box.write("outside/secret.txt", b"SECRET-OUTSIDE-THE-LISTED-PATHS")
    os.symlink(secret, os.path.join(tree, "outside.txt"))
    os.symlink(os.path.dirname(secret), os.path.join(tree, "outdir"))
    fifo = test.box.path("outside", "pipe")
    os.mkfifo(fifo)  # reading it would block the packaging for good
    os.symlink(fifo, os.path.join(tree, "pipe"))
    task = backend.add_task(uid, [{"type": "log", "file": {"tree": ""}}])
    ended = backend.wait_task_ended(task["logId"], host=host, timeout=30)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    entries = zip_entries(stored)
    check(all(b"SECRET-OUTSIDE" not in data for data in entries.values()), "a file outside the tree was read")
    check_entries(entries, {"tree/a.txt": b"a\n", "tree/sub/b.txt": b"b\n"})
    wait_statuses(host, task["taskId"], [0])


def check_three_readers(path):
    """unzip -t, 7z t and Python's zipfile all accept the archive."""
    for command in (["unzip", "-tq", path], ["7z", "t", path]):
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(run.returncode == 0, "%s refused the archive:\n%s" % (command[0], run.stdout.decode(errors="replace")))
    with open(path, "rb") as f:
        return zip_entries(f.read())


def case_hostile_tree(test):
    """A task whose paths repeat, clash after '\\' becomes '/', hold a name
    that is not UTF-8, name a link to a folder and a /proc file: every
    readable file arrives once and every reader opens the archive."""
    uid = 900011
    backend, host = start_pair(test, uid)
    log = host.folder("log")
    test.box.write(os.path.join(log, "a.log"), b"listed twice\n")
    test.box.write(os.path.join(log, "tree", "coll", "ide.log"), b"in the folder\n")
    test.box.write(os.path.join(log, "tree", "coll\\ide.log"), b"backslash in the name\n")
    with open(os.path.join(os.fsencode(log), b"tree", b"latin1-\xe9t\xe9.txt"), "wb") as f:
        f.write(b"not utf-8\n")
    test.box.write("elsewhere/x.txt", b"behind a listed link\n")
    os.symlink(test.box.path("elsewhere"), os.path.join(log, "dirlink"))
    task = backend.add_task(uid, [
        {"type": "log", "file": {"a.log": "", "/a.log": "", "tree": "", "dirlink": ""}},
        {"type": "absolute", "file": {"/proc/self/status": ""}},
    ])
    ended = backend.wait_task_ended(task["logId"], host=host, timeout=30)
    stored_object(backend, ended, test.box.path("got.zip"))
    entries = check_three_readers(test.box.path("got.zip"))
    status = entries.pop("status", b"")
    check(status.startswith(b"Name:\tzentu"), "the /proc file arrived as %r" % status[:40])
    clash = {entries.pop("tree/coll/ide.log", None), entries.pop("tree/coll/ide (2).log", None)}
    check(clash == {b"in the folder\n", b"backslash in the name\n"}, "the clashing names hold %s" % clash)
    latin1 = b"tree/latin1-\xe9t\xe9.txt".decode("cp437")  # no UTF-8 flag: read as cp437
    check_entries(entries, {"a.log": b"listed twice\n", latin1: b"not utf-8\n",
                            "dirlink/x.txt": b"behind a listed link\n"})
    wait_statuses(host, task["taskId"], [0])


def case_disk_full(test):
    """The host folder on a 20 MiB file system and two files asked for, of
    4 MiB and 30 MiB: the second finds no room to be staged, so the task
    fails (status 2, failure feedback) with a log line that names the file and
    the error; nothing is uploaded, nothing stays behind."""
    uid = 900014
    home = test.box.path("home")
    os.makedirs(home)
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", home],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mount.returncode != 0:
        raise Skipped("cannot mount a small file system: %s" % mount.stdout.decode(errors="replace").strip())
    host = None
    try:
        extra = test.box.path("extra")
        backend, host = start_pair(test, uid, env={"E2E_EXTRA": extra})
        test.box.write(os.path.join(extra, "a.bin"), os.urandom(4 * 1024 * 1024))
        test.box.write(os.path.join(extra, "b.bin"), os.urandom(30 * 1024 * 1024))
        task = backend.add_task(uid, [
            {"type": "absolute", "file": {"%E2E_EXTRA%/a.bin": "", "%E2E_EXTRA%/b.bin": ""}},
        ])
        ended = backend.wait_task_ended(task["logId"], host=host, timeout=60)
        check(ended["state"] == "failed" and ended["reason"] == REASON_PACKING,
              "task ended %s with reason %r" % (ended["state"], ended["reason"]))
        wait_statuses(host, task["taskId"], [2])
        line = "copy file=[%s] fail: No space left on device" % os.path.join(extra, "b.bin")
        check(host.count(line) == 1, "no log line %r" % line)
        check(not backend.uploads(), "something was uploaded")
        check(folder_is_empty(host.staging), "staging folder not empty: %s" % os.listdir(host.staging))
        check(folder_is_empty(host.archives), "archive left: %s" % os.listdir(host.archives))
    finally:
        if host is not None:
            host.stop_quietly()
        subprocess.run(["umount", "-l", home])


def case_unreadable_task(test):
    """A task whose "file" text is not JSON (1 MB of it) gets one failure
    feedback, so the back end ends it; the host log holds 4 KiB of the
    text, not all of it."""
    uid = 900012
    backend, host = start_pair(test, uid)
    good = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}], push=False)
    bad = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}], push=False)
    text = "[" + "x" * 1000000
    # The admin command refuses such a text; another writer of the state may not.
    with sqlite3.connect(os.path.join(backend.data, "backend.db"), timeout=10) as db:
        db.execute("UPDATE tasks SET file = ? WHERE log_id = ?", (text, int(bad["logId"])))
    test.box.write(os.path.join(host.folder("log"), "a.log"), b"a\n")
    backend.push(uid)
    ended = backend.wait_task_ended(bad["logId"], host=host)
    check(ended["state"] == "failed" and ended["reason"] == REASON_MISSING,
          "task ended %s with reason %r" % (ended["state"], ended["reason"]))
    backend.wait_task_ended(good["logId"], host=host)
    backend.push(uid)
    host.wait_log("onCollectServiceDataArrived", times=2)
    fails = [r for r in backend.reports() if r["logId"] == bad["logId"]]
    check(len(fails) == 1 and fails[0]["kind"] == "fail", "expected one failure feedback, got %s" % fails)
    log = host.log()
    check(log.count("file error, json=") >= 1, "no file error line")
    check("(%d bytes in all)" % len(text) in log, "the cut text's length is not noted")
    check(len(log) < 200000, "the host log grew to %d bytes" % len(log))


def case_ipv6_zone(test):
    """A back end bound to ::1 answers the zone "[::1]:<port>": the upload
    goes there and the task is done."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        print("e2e ipv6_zone: ::1 cannot be bound here, nothing to test")
        return
    uid = 900013
    backend = Backend(test.tools, test.box, bind="::1").start()
    check(backend.endpoints["storage"].startswith("[::1]:"), "storage at %s" % backend.endpoints["storage"])
    host = Host(test.tools, test.box, uid, backend=backend).start()
    host.wait_connected()
    data = os.urandom(3 * PART + 1000)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), data)
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    ended = backend.wait_task_ended(task["logId"], host=host)
    _, stored = stored_object(backend, ended, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": data})
    check(host.count("not a plain host name") == 0, "the zone was refused")
    wait_statuses(host, task["taskId"], [0])


# ------------------------------------------------------------- https

def openssl(box, *args):
    done = subprocess.run(["openssl"] + list(args), cwd=box.root, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    check(done.returncode == 0, "openssl %s failed: %s" % (args[0], done.stdout.decode(errors="replace")))


def make_ca(box, name):
    """A CA certificate and key: NAME.pem, NAME.key."""
    openssl(box, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=zentu e2e %s" % name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", name + ".key", "-out", name + ".pem")
    return box.path(name + ".pem")


def make_server_certificate(box, ca):
    """server.pem / server.key for 127.0.0.1, signed by CA."""
    openssl(box, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    box.write("server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                            "subjectAltName=IP:127.0.0.1\n")
    openssl(box, "x509", "-req", "-in", "server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return box.path("server.pem"), box.path("server.key")


def start_https_backend(test, trusted_ca):
    """A back end with a certificate of the CA "ca"; endpoints.json names
    `trusted_ca` as the CA clients verify it with."""
    make_ca(test.box, "ca")
    cert, key = make_server_certificate(test.box, "ca")
    backend = Backend(test.tools, test.box)
    backend.extra_args = ["--tls-cert", cert, "--tls-key", key, "--tls-ca", trusted_ca]
    backend.start()
    endpoints = backend.endpoints
    check(endpoints["api"].startswith("https://127.0.0.1:"), "api %s" % endpoints["api"])
    check(endpoints.get("storageScheme") == "https", "storageScheme %s" % endpoints.get("storageScheme"))
    return backend


def case_https_task(test):
    """A whole task over https: the back end's certificate is signed by a CA
    made for the case, which endpoints.json names."""
    uid = 910001
    backend = start_https_backend(test, test.box.path("ca.pem"))
    host = Host(test.tools, test.box, uid, backend=backend).start()
    host.wait_connected()
    data = os.urandom(2 * PART + 12345)
    test.box.write(os.path.join(host.folder("log"), "big.bin"), data)
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    ended = backend.wait_task_ended(task["logId"], host=host)
    check(ended["state"] == "done", "task ended %s (%s)" % (ended["state"], ended["reason"]))
    check(ended["url"].startswith("https://127.0.0.1:"), "reported URL %s" % ended["url"])
    name = ended["url"].rsplit("/", 1)[-1]
    stored = backend.get(name, test.box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": data})
    done = subprocess.run(["unzip", "-tq", test.box.path("got.zip")], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    check(done.returncode == 0, "unzip -t: %s" % done.stdout.decode(errors="replace"))
    check(host.count("TLS peer not accepted") == 0, "a peer was refused in a run that should trust it")


def case_https_wrong_ca(test):
    """endpoints.json names a CA that did not sign the certificate: the task is
    not done, nothing is stored, and zentu.log says why."""
    uid = 910002
    wrong = make_ca(test.box, "other")
    backend = start_https_backend(test, wrong)
    # A fast clock: the component's own first poll comes at once, not after 60 s.
    host = Host(test.tools, test.box, uid, backend=backend, time_scale=60).start()
    test.box.write(os.path.join(host.folder("log"), "a.log"), "secret log\n")
    task = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}])
    # The host's own push poll and the component's task-info request both fail
    # verification, each with its reason in the host log.
    host.wait_log("TLS peer not accepted", timeout=30)
    host.wait_log("certificate", timeout=30)
    log = host.log()
    check("service connection connected" not in log, "the push poll connected to an unverified peer")
    check(backend.task(task["logId"])["state"] == "pending", "the task ended")
    check(backend.uploads() == [], "uploads were begun: %s" % backend.uploads())
    plain = [r for r in backend.requests() if r[2].startswith("/1.0/check/getToken")]
    check(not plain, "a token was asked for: %s" % plain)


CASES = {name[len("case_"):]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True, help="build folder (holds lib/zentu/)")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox")
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))
    return run_case("e2e", args.case, lambda box: CASES[args.case](Test(tools, box)), args.keep)


if __name__ == "__main__":
    sys.exit(main())
