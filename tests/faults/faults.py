#!/usr/bin/env python3
"""The fault matrix: every fault the back end can inject, at every step a task
goes through, with the real host client `zentu` and the real back end on
loopback. Each case must end by itself within a bound, with the task done
(after a retry) or failed with its reason, the host's main thread answering
throughout and the host stopping promptly on SIGTERM afterwards.

    faults.py CASE --build BUILD_DIR [--keep]
    faults.py --list

The host runs its clock 1000 times faster (ZENTU_COLLECT_TIME_SCALE), so a
60 s back-off takes 60 ms and the 300 s token throttle 300 ms."""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import Backend, Host, Tools, check, free_port, run_case, wait_until  # noqa: E402
from e2e import check_entries, stored_object, wait_statuses, zip_entries  # noqa: E402

SCALE = 1000
BOUND = 30  # seconds a case may take to end
PAYLOAD = 5 * 1024 * 1024 + 12345  # three parts
REASON_MISSING = "文件或目录不存在"

# An action of `zentu-backend fault`, and how the upload is expected to get
# past it: the retry line of the failed step, or an unforced token refresh.
ACTIONS = {
    "403": (["--status", "403"], "refresh"),
    "500": (["--status", "500"], "retry"),
    # Twice: an HTTP client sends a request once more when a re-used
    # connection dies under it.
    "drop": (["--drop", "--count", "2"], "retry"),
    "reset": (["--reset", "--count", "2"], "retry"),
    # Past the HTTP time-outs (30 s without progress, real time): the one
    # kind of case that takes that long.
    "stall": (["--stall", "33000"], "retry"),
}
STALL_BOUND = 70
# A part's transfer ends on its low-speed limit (under 1 KiB/s for 30 s),
# which an answer held for 33 s does not reach yet.
PART_STALL = ["--stall", "45000"]

# Actions at the log API requests outside the upload.
LOG_API_ACTIONS = {
    "500": ["--status", "500"],
    "code0": ["--code0"],
    "drop": ["--drop", "--count", "2"],
    "reset": ["--reset", "--count", "2"],
}

# Storage and token steps: the fault kind, the step that retries it, and the
# faults that come first so that the kind is reached at all (file
# information and last part are asked on the resume path only).
UPLOAD_STEPS = {
    "token": ("requestUploadToken", []),
    "initiate": ("initZoneUpload", []),
    "part": ("uploadZoneData", []),
    "complete": ("reportFinshUpload", []),
    "fileinfo": ("uploadZoneData", [["--kind", "part", "--status", "500"]]),
    "lastpart": ("uploadZoneData", [["--kind", "part", "--status", "500"]]),
}

# The step named by a token refresh after a 403 of each kind.
REFRESH_STEP = {
    "initiate": "initZoneUpload", "part": "uploadZoneData", "complete": "reportFinshUpload",
    "fileinfo": "queryFileIsUpload", "lastpart": "queryZoneNumber",
}


class Case:
    def __init__(self, name, run, **options):
        self.name = name
        self.run = run
        self.options = options


def start_pair(box, tools, uid, env=None, backend=None):
    backend = backend or Backend(tools, box).start()
    host = Host(tools, box, uid, backend=backend, time_scale=SCALE, env=env).start()
    host.wait_connected()
    # The first listing (60 s after the start: 60 ms here) is over before a
    # fault is set up, so that it neither takes the fault nor lists the
    # task a second time.
    host.wait_log("slotUploadInfo")
    return backend, host


def check_responsive(backend, host):
    """A push is handled on the host's main thread: it must come through at
    once, whatever the upload is waiting for."""
    seen = host.count("onCollectServiceDataArrived")
    started = time.monotonic()
    backend.push(host.uid)
    host.wait_log("onCollectServiceDataArrived", timeout=5, times=seen + 1)
    took = time.monotonic() - started
    check(took < 3, "the host's main thread took %.1f s to handle a push" % took)


def check_prompt_stop(host):
    status, took = host.terminate()
    check(status == 0, "zentu exited with %d after SIGTERM" % status)
    check(took < 3, "zentu took %.1f s to stop" % took)


def wait_ended(backend, host, log_id, bound=BOUND):
    started = time.monotonic()
    ended = backend.wait_task_ended(log_id, timeout=bound, host=host)
    return ended, time.monotonic() - started


def upload_case(box, tools, kind, action):
    """A fault of `action` at the request `kind`; the task is done."""
    uid = 910000
    args, expected = ACTIONS[action]
    if kind == "part" and action == "stall":
        args = PART_STALL
    step, before = UPLOAD_STEPS[kind]
    backend, host = start_pair(box, tools, uid)
    payload = os.urandom(PAYLOAD)
    box.write(os.path.join(host.folder("log"), "big.bin"), payload)
    for fault in before:
        backend.fault(*fault)
    backend.fault("--kind", kind, *args)
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])

    bound = STALL_BOUND if action == "stall" else BOUND
    if expected == "retry" or before:
        host.wait_log("upload step failed, retry: step=[%s], attempt=[1], in [60] s" % step, timeout=bound)
    check_responsive(backend, host)
    ended, took = wait_ended(backend, host, task["logId"], bound)
    check(ended["state"] == "done", "task ended %s (%s)" % (ended["state"], ended["reason"]))
    _, stored = stored_object(backend, ended, box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    wait_statuses(host, task["taskId"], [0])
    if expected == "refresh":
        refreshed = REFRESH_STEP.get(kind)
        if refreshed:
            host.wait_log("getTicketForToken: %s, force: false" % refreshed, timeout=1)
    check(not backend.cli("fault", "--list"), "faults left unused: %s" % backend.cli("fault", "--list"))
    check_prompt_stop(host)
    print("faults: %s %s: done in %.2f s" % (kind, action, took))


def token_refused_case(box, tools):
    """The token endpoint answers "code" 0 three times in a row."""
    uid = 910001
    backend, host = start_pair(box, tools, uid)
    box.write(os.path.join(host.folder("log"), "a.log"), b"a\n")
    backend.fault("--kind", "token", "--code0", "--count", "3")
    task = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}])
    for attempt in (1, 2, 3):
        host.wait_log("upload step failed, retry: step=[requestUploadToken], attempt=[%d]" % attempt,
                      timeout=BOUND)
    check_responsive(backend, host)
    ended, _ = wait_ended(backend, host, task["logId"])
    _, stored = stored_object(backend, ended, box.path("got.zip"))
    check_entries(zip_entries(stored), {"a.log": b"a\n"})
    # Each retry asked for its token only when the throttle allowed it.
    check(host.count("getTicketForToken call frequently, stop this") >= 1, "the throttle was never met")
    check_prompt_stop(host)


def log_api_case(box, tools, kind, action):
    """Faults of the log API outside the upload: the task-info list, the
    result report and the push poll."""
    uid = 910002
    args = LOG_API_ACTIONS[action]
    backend, host = start_pair(box, tools, uid)
    box.write(os.path.join(host.folder("log"), "a.log"), b"a\n")
    backend.fault("--kind", kind, *args)
    task = backend.add_task(uid, [{"type": "log", "file": {"a.log": ""}}])
    # The back end's refusals ("code" 0, or an error status with the answer
    # envelope) are answers: never asked for again. A refused listing means
    # no tasks; a report refused once is sent again by its own resends, one
    # behind an error status ends the task (its archive kept), so in those
    # two cases the next push lists the task.
    refused = action in ("code0", "500")
    if kind == "taskinfo" and refused:
        host.wait_log("slotUploadInfo", timeout=BOUND, times=2)
        check(backend.task(task["logId"])["state"] == "pending", "the task ran without a listing")
        backend.push(uid)
    if kind == "report" and action == "500":
        host.wait_log("/1.0/report/report] status=[500]", timeout=BOUND)
        wait_until(lambda: "m_collectTaskList.isEmpty" in host.log().split("/1.0/report/report] status=[500]")[-1],
                   BOUND, "the end of the task whose report was refused")
        check(backend.task(task["logId"])["state"] == "pending", "the refused report ended the task")
        backend.push(uid)
    ended, took = wait_ended(backend, host, task["logId"])
    _, stored = stored_object(backend, ended, box.path("got.zip"))
    check_entries(zip_entries(stored), {"a.log": b"a\n"})
    # A lost listing or report is followed by one second look at the list;
    # a refused one by none.
    relisted = {"taskinfo": "the task list was not received",
                "report": "the result report was not answered"}.get(kind)
    if relisted:
        check(host.count("query the task list again in [60] s: " + relisted) == (0 if refused else 1),
              "second listings after the %s %s request" % (action, kind))
    # Only now: a push lists the task again, which would hide a lost one.
    check_responsive(backend, host)
    check_prompt_stop(host)
    print("faults: %s %s: done in %.2f s" % (kind, action, took))


def fail_case(box, tools, action):
    """The failure feedback of a task whose files are missing."""
    uid = 910003
    args = LOG_API_ACTIONS[action]
    backend, host = start_pair(box, tools, uid)
    backend.fault("--kind", "fail", *args)
    task = backend.add_task(uid, [{"type": "log", "file": {"missing.log": ""}}])
    if action in ("code0", "500"):
        # A refused feedback (also behind an error status, with the answer
        # envelope) is the server's answer: the task ends with it,
        # nothing is sent again, and a later listing of the still pending
        # task runs nothing of it.
        host.wait_log("slotFeedbackResponse", timeout=BOUND)
        wait_statuses(host, task["taskId"], [1])
        check_responsive(backend, host)
        host.wait_log("was refused, not run again", timeout=5)
        check(host.count("query the task list again in") == 0, "the refused feedback was followed by a second look")
        check(len([r for r in host.log().splitlines() if "feedback: logId=" in r]) == 1, "feedbacks sent again")
        check(backend.task(task["logId"])["state"] == "pending", "the refused feedback ended the task at the server")
        check(host.statuses(task["taskId"]) == [1], "records: %s" % host.statuses(task["taskId"]))
        check_prompt_stop(host)
        return
    ended, _ = wait_ended(backend, host, task["logId"])
    check(ended["state"] == "failed" and ended["reason"] == REASON_MISSING,
          "task ended %s (%s)" % (ended["state"], ended["reason"]))
    # The lost feedback made the host list the task again and run it once
    # more: status 1 each time, the second feedback taken.
    wait_statuses(host, task["taskId"], [1, 1])
    check(host.count("query the task list again in [60] s: the failure feedback was not answered") == 1,
          "the lost feedback was not followed by one second listing")
    check_responsive(backend, host)
    check_prompt_stop(host)


def give_up_case(box, tools):
    """An upload failing past the retry limit ends with status 4, the queued
    task goes on, and a later start finishes the first one."""
    uid = 910004
    # 3000 s of the component's clock: 3 s here.
    backend, host = start_pair(box, tools, uid, env={"ZENTU_COLLECT_UPLOAD_RETRY_LIMIT": "3000"})
    first = os.urandom(PAYLOAD)
    # Large enough that the second task reaches its parts only after the
    # test has taken the faults away again.
    second = os.urandom(24 * 1024 * 1024)
    box.write(os.path.join(host.folder("log"), "first.bin"), first)
    box.write(os.path.join(host.folder("update"), "second.bin"), second)
    backend.fault("--kind", "part", "--status", "500", "--count", "1000")
    a = backend.add_task(uid, [{"type": "log", "file": {"first.bin": ""}}])
    host.wait_log("upload step failed, retry: step=[uploadZoneData], attempt=[2]", timeout=BOUND)
    b = backend.add_task(uid, [{"type": "update", "file": {"second.bin": ""}}])
    host.wait_log("upload not finished after [3000] s, giving up at step=[uploadZoneData]", timeout=BOUND)
    backend.fault("--clear")
    wait_statuses(host, a["taskId"], [4])
    check(backend.task(a["logId"])["state"] == "pending", "the given-up task was reported")
    ended, _ = wait_ended(backend, host, b["logId"])
    _, stored = stored_object(backend, ended, box.path("second.zip"))
    check_entries(zip_entries(stored), {"second.bin": second})
    check_prompt_stop(host)

    host.start()
    host.wait_connected(times=2)
    backend.push(uid)
    ended, _ = wait_ended(backend, host, a["logId"])
    _, stored = stored_object(backend, ended, box.path("first.zip"))
    check_entries(zip_entries(stored), {"first.bin": first})
    wait_statuses(host, a["taskId"], [4, 0])
    check_prompt_stop(host)


def backend_kill_case(box, tools):
    """kill -9 of the back end in mid-upload, started again on its ports a
    moment later: the upload resumes by itself."""
    uid = 910005
    api, storage = free_port(), free_port()
    backend = Backend(tools, box, api_port=api, storage_port=storage).start()
    backend, host = start_pair(box, tools, uid, backend=backend)
    payload = os.urandom(3 * PAYLOAD)
    box.write(os.path.join(host.folder("log"), "big.bin"), payload)
    backend.fault("--kind", "part", "--stall", "300", "--count", "100")
    task = backend.add_task(uid, [{"type": "log", "file": {"big.bin": ""}}])
    wait_until(lambda: any(u["contiguousParts"] >= 1 for u in backend.uploads()), BOUND, "a stored part")
    backend.process.kill()
    backend.process.wait()
    backend.process = None
    host.wait_log("upload step failed, retry", timeout=BOUND)
    backend.start()
    backend.fault("--clear")
    check_responsive(backend, host)
    ended, _ = wait_ended(backend, host, task["logId"])
    _, stored = stored_object(backend, ended, box.path("got.zip"))
    check_entries(zip_entries(stored), {"big.bin": payload})
    check(host.count("giving up") == 0, "the upload gave up")
    check_prompt_stop(host)


def reset_case(box, tools):
    """The reset fault is a real TCP reset: the client reads ECONNRESET,
    where a drop ends the connection in order (an empty read)."""
    backend = Backend(tools, box).start()
    host, port = backend.endpoints["api"].split("//", 1)[1].rstrip("/").rsplit(":", 1)
    for action, expected in (("--drop", b""), ("--reset", None)):
        backend.fault("--kind", "taskinfo", action)
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.sendall(b"GET /1.0/check/isReportNew?data=x HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                data = s.recv(4096)
            except ConnectionResetError:
                data = None
        check(data == expected, "%s: read %r, expected %s" % (action, data, "a reset" if expected is None else expected))


def all_cases():
    cases = []
    for kind in UPLOAD_STEPS:
        for action in ACTIONS:
            cases.append(Case("%s_%s" % (kind, action),
                              lambda box, tools, k=kind, a=action: upload_case(box, tools, k, a)))
    cases.append(Case("token_code0", token_refused_case))
    for kind in ("taskinfo", "report", "poll"):
        for action in [a for a in LOG_API_ACTIONS if kind != "poll" or a != "code0"]:
            cases.append(Case("%s_%s" % (kind, action),
                              lambda box, tools, k=kind, a=action: log_api_case(box, tools, k, a)))
    for action in LOG_API_ACTIONS:
        cases.append(Case("fail_%s" % action, lambda box, tools, a=action: fail_case(box, tools, a)))
    cases.append(Case("give_up", give_up_case))
    cases.append(Case("reset_is_rst", reset_case))
    cases.append(Case("backend_kill", backend_kill_case))
    return {c.name: c for c in cases}


def main():
    cases = all_cases()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", nargs="?", choices=sorted(cases))
    parser.add_argument("--build", help="build folder (holds lib/zentu/)")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox")
    parser.add_argument("--list", action="store_true", help="print the case names")
    args = parser.parse_args()
    if args.list:
        print(";".join(sorted(cases)))
        return 0
    if not args.case or not args.build:
        parser.error("a case and --build are needed")
    tools = Tools(os.path.abspath(args.build))
    return run_case("faults", args.case, lambda box: cases[args.case].run(box, tools), args.keep)


if __name__ == "__main__":
    sys.exit(main())
