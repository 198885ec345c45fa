#!/usr/bin/env python3
"""Soak runs of the whole system on loopback: the real host `zentu` and the
real back end, killed and raced, each run bounded in trials and in time.

    bench/soak/soak.py --build build/default [--trials N] [--minutes M] [RUN ...]

Runs (all by default):
  host-kill     kill -9 of the host at a random moment of a task (packing,
                upload, complete, report), then a restart (parts held 120 ms)
  backend-kill  kill -9 of the back end in mid-upload, started again on its
                ports; the host is left alone and must resume by itself
  race-one      two hosts of one user on one folder, one task
  race-two      the same, two tasks a moment apart (tests/e2e/race.py)

Each prints, over its tasks: completed (done, the stored archive holding
exactly the task's files), lost (failed, or done without its object),
corrupt (the stored object is not the task's files), duplicated (reported
more than once, or stored complete more than once) and hung (not ended
within its bound, whatever became of it later); the exit status is 0 when
all were completed."""

import argparse
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import Backend, Failure, Host, Sandbox, Tools, free_port  # noqa: E402
import e2e  # noqa: E402
import race  # noqa: E402

PART = 2 * 1024 * 1024
BOUND = 60  # seconds a task may take to end after the last kill
SCALE = 1000  # the component's clock: 60 s back-off = 60 ms


class Tally:
    """The tasks of one run and what became of them."""

    OUTCOMES = ("completed", "lost", "corrupt", "duplicated", "hung")

    def __init__(self, name):
        self.name = name
        self.tasks = []  # (taskId, logId, expected entries)
        self.moments = {}  # where the kills hit: before the upload, in it, after it
        self.late = set()  # logIds not ended within their bound

    def note_moment(self, backend, task_id):
        mine = [u for u in backend.uploads() if u["name"].startswith(task_id + "_")]
        moment = ("before the upload" if not mine else
                  "after the upload" if any(u["state"] == "complete" for u in mine) else "in the upload")
        self.moments[moment] = self.moments.get(moment, 0) + 1

    def add(self, task_id, log_id, entries):
        self.tasks.append((task_id, log_id, entries))

    def wait_ended(self, backend, log_ids, bound=BOUND):
        """Waits for the tasks to end, all within `bound` seconds from now.
        One that does not is hung, even if it ends later: a time-out is a
        finding, not something to wait out."""
        deadline = time.monotonic() + bound
        for log_id in log_ids:
            try:
                backend.wait_task_ended(log_id, timeout=max(0.0, deadline - time.monotonic()))
            except Failure:
                self.late.add(log_id)

    def count(self, backend, box):
        uploads = backend.uploads()
        reports = [r for r in backend.reports() if r["kind"] == "report"]
        states = {t["logId"]: t for t in backend.listed("tasks")}
        out = {k: [] for k in self.OUTCOMES}
        for task_id, log_id, entries in self.tasks:
            task = states.get(log_id)
            if log_id in self.late or task is None or task["state"] == "pending":
                out["hung"].append(task_id)
                continue
            stored = [u for u in uploads if u["name"].startswith(task_id + "_") and u["state"] == "complete"]
            if len([r for r in reports if r["logId"] == log_id]) > 1 or len(stored) > 1:
                out["duplicated"].append(task_id)
                continue
            if task["state"] != "done":
                out["lost"].append(task_id)
                continue
            try:
                _, data = e2e.stored_object(backend, task, box.path("got.zip"))
            except Failure:
                out["lost"].append(task_id)
                continue
            try:
                got = e2e.zip_entries(data)
            except Exception:
                got = None
            out["completed" if got == entries else "corrupt"].append(task_id)
        return out

    def report(self, counts, seconds):
        total = len(self.tasks)
        print("%s: %d tasks in %.0f s" % (self.name, total, seconds))
        if self.moments:
            print("  kills:      " + ", ".join("%d %s" % (n, m) for m, n in sorted(self.moments.items())))
        for outcome in self.OUTCOMES:
            hits = counts[outcome]
            print("  %-11s %d%s" % (outcome, len(hits),
                                    "" if outcome == "completed" or not hits else "  " + " ".join(hits[:10])))
        return len(counts["completed"]) == total


def payload(rng, parts):
    """Incompressible bytes for `parts[0]` to `parts[1]` parts."""
    return os.urandom(rng.randint((parts[0] - 1) * PART + 1, parts[1] * PART))


def add_task(backend, host, uid, task_id, rng, folder="log", parts=(1, 6)):
    name = task_id + ".bin"
    data = payload(rng, parts)
    host.sandbox.write(os.path.join(host.folder(folder), name), data)
    added = backend.add_task(uid, [{"type": folder, "file": {name: ""}}], task_id=task_id)
    return added["logId"], {name: data}


def run_host_kill(tools, box, trials, deadline, rng):
    """Each trial: a task, the host killed 0 to 0.8 s into it, a restart."""
    uid = 920001
    tally = Tally("host-kill")
    backend = Backend(tools, box).start()
    # Parts take a while, so that the kills spread over the upload too.
    backend.fault("--kind", "part", "--stall", "120", "--count", "1000000")
    host = Host(tools, box, uid, backend=backend, time_scale=SCALE).start()
    host.wait_connected()
    host.wait_log("slotUploadInfo")
    for number in range(1, trials + 1):
        if time.monotonic() > deadline:
            break
        task_id = "kill%d" % number
        log_id, entries = add_task(backend, host, uid, task_id, rng)
        tally.add(task_id, log_id, entries)
        time.sleep(rng.uniform(0.0, 0.8))
        host.kill()
        tally.note_moment(backend, task_id)
        connected = host.count("service connection connected")
        host.start()
        host.wait_log("service connection connected", times=connected + 1)
        backend.push(uid)
        tally.wait_ended(backend, [log_id])
    return tally, backend


def run_backend_kill(tools, box, trials, deadline, rng):
    """Each trial: a task, the back end killed once a part or more is stored,
    started again half a second later on the same ports and data."""
    uid = 920002
    tally = Tally("backend-kill")
    backend = Backend(tools, box, api_port=free_port(), storage_port=free_port()).start()
    host = Host(tools, box, uid, backend=backend, time_scale=SCALE).start()
    host.wait_connected()
    host.wait_log("slotUploadInfo")
    for number in range(1, trials + 1):
        if time.monotonic() > deadline:
            break
        task_id = "bkill%d" % number
        backend.fault("--kind", "part", "--stall", "100", "--count", "1000000")
        log_id, entries = add_task(backend, host, uid, task_id, rng, parts=(3, 6))
        tally.add(task_id, log_id, entries)
        held = 0
        stop = time.monotonic() + 20
        while time.monotonic() < stop and held < 1:
            held = max([u["contiguousParts"] for u in backend.uploads() if u["name"].startswith(task_id + "_")]
                       or [0])
            time.sleep(0.05)
        time.sleep(rng.uniform(0.0, 0.2))
        backend.process.send_signal(signal.SIGKILL)
        backend.process.wait()
        backend.process = None
        time.sleep(0.5)
        backend.start()
        tally.note_moment(backend, task_id)
        backend.fault("--clear")
        tally.wait_ended(backend, [log_id])
    return tally, backend


def run_race(tools, box, trials, deadline, rng, two):
    """Two hosts of one user on one folder and one back end (the race of
    tests/e2e/race.py): one task per trial, or its two tasks a moment apart."""
    uid = 920003 if two else 920004
    tally = Tally("race-two" if two else "race-one")
    contest = race.Race(tools, box, uid)
    for number in range(1, trials + 1):
        if time.monotonic() > deadline:
            break
        if two:
            # Both tasks are counted from their push on, so neither can
            # drop out of the tally by not ending.
            pair = contest.push_pair(number, rng)
            for task_id, log_id, name, data in pair:
                tally.add(task_id, log_id, {name: data})
            tally.wait_ended(contest.backend, [log_id for _, log_id, _, _ in pair])
        else:
            task_id = "one%d" % number
            log_id, entries = add_task(contest.backend, contest.hosts[0], uid, task_id, rng)
            tally.add(task_id, log_id, entries)
            tally.wait_ended(contest.backend, [log_id])
    contest.settle()
    return tally, contest.backend


RUNS = {
    "host-kill": lambda tools, box, n, d, rng: run_host_kill(tools, box, n, d, rng),
    "backend-kill": lambda tools, box, n, d, rng: run_backend_kill(tools, box, n, d, rng),
    "race-one": lambda tools, box, n, d, rng: run_race(tools, box, n, d, rng, False),
    "race-two": lambda tools, box, n, d, rng: run_race(tools, box, n, d, rng, True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="*", metavar="RUN", help="one of: " + ", ".join(RUNS))
    parser.add_argument("--build", required=True, help="build folder (holds lib/zentu/)")
    parser.add_argument("--trials", type=int, default=30, help="trials per run")
    parser.add_argument("--minutes", type=float, default=5, help="time bound per run")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the sandboxes")
    args = parser.parse_args()
    unknown = [r for r in args.runs if r not in RUNS]
    if unknown:
        parser.error("unknown run %s" % ", ".join(unknown))
    tools = Tools(os.path.abspath(args.build))
    all_completed = True
    for name in args.runs or list(RUNS):
        box = Sandbox("soak-" + name)
        started = time.monotonic()
        ok = False
        try:
            tally, backend = RUNS[name](tools, box, args.trials, started + 60 * args.minutes,
                                        random.Random(args.seed))
            ok = tally.report(tally.count(backend, box), time.monotonic() - started)
            trouble = box.trouble()
            if trouble:
                ok = False
                print("  process faults:\n    " + "\n    ".join(trouble[:20]))
        except Failure as failure:
            print("%s: FAILED: %s" % (name, failure))
        finally:
            box.close(keep=args.keep or not ok)
        all_completed = all_completed and ok
    return 0 if all_completed else 1


if __name__ == "__main__":
    sys.exit(main())
