"""Two `zentu` hosts of one user on one host folder and one back end: the
race of two tasks pushed a moment apart, and how its outcome is counted.
Shared by the end-to-end cases (a few trials) and bench/soak/race.py."""

import os
import random
import time

from harness import Backend, Host, check, wait_until
import e2e

PAYLOAD = 1024 * 1024  # one file per task, two parts' worth of archive at most


class Race:
    """One back end and two hosts, started once for any number of trials."""

    def __init__(self, tools, box, uid, scale=1000):
        self.box = box
        self.uid = uid
        self.backend = Backend(tools, box).start()
        self.hosts = [Host(tools, box, uid, backend=self.backend, time_scale=scale).start() for _ in range(2)]
        self.hosts[0].wait_connected(times=2)
        self.log_folder = self.hosts[0].folder("log")
        self.tasks = []  # (taskId, logId, entry name, bytes)

    def push_pair(self, number, rng):
        """Task a pushed, task b pushed a moment later; both are in self.tasks
        from then on, ended or not. Returns the two (taskId, logId, name, bytes)."""
        pair = []
        for letter in "ab":
            name = "%s%d.bin" % (letter, number)
            data = os.urandom(PAYLOAD)
            self.box.write(os.path.join(self.log_folder, name), data)
            task_id = "race%d%s" % (number, letter)
            added = self.backend.add_task(self.uid, [{"type": "log", "file": {name: ""}}], task_id=task_id)
            pair.append((task_id, added["logId"], name, data))
            self.tasks.append(pair[-1])
            if letter == "a":
                # "A moment later": anywhere from at once to mid-packaging.
                time.sleep(rng.uniform(0.0, 0.3))
        return pair

    def trial(self, number, rng):
        """A pair of tasks (push_pair); both must end."""
        for _, log_id, _, _ in self.push_pair(number, rng):
            self.backend.wait_task_ended(log_id, timeout=60)

    def settle(self):
        """One more listing reaches both hosts and no archive is left: a task
        still queued or running anywhere shows itself before the counts."""
        marks = [h.count("slotUploadInfo data=") for h in self.hosts]
        self.backend.push(self.uid)
        for host, mark in zip(self.hosts, marks):
            wait_until(lambda: host.count("slotUploadInfo data=") > mark, 20, "the last listing at a host")
        wait_until(lambda: e2e.folder_is_empty(self.hosts[0].archives), 30, "no archive left")

    def counts(self):
        """Per outcome, the taskIds it hit: uploaded twice, reported twice,
        a URL holding another task's files."""
        uploads = self.backend.uploads()
        reports = [r for r in self.backend.reports() if r["kind"] == "report"]
        states = {t["logId"]: t for t in self.backend.listed("tasks")}
        out = {"uploaded twice": [], "reported twice": [], "foreign URL": []}
        for task_id, log_id, name, data in self.tasks:
            mine = [u for u in uploads if u["name"].startswith(task_id + "_")]
            if len(mine) != 1:
                out["uploaded twice"].append(task_id)
            if len([r for r in reports if r["logId"] == log_id]) != 1:
                out["reported twice"].append(task_id)
            task = states[log_id]
            if task["state"] != "done":
                out["foreign URL"].append(task_id)
                continue
            _, stored = e2e.stored_object(self.backend, task, self.box.path("got.zip"))
            try:
                entries = e2e.zip_entries(stored)
            except Exception:
                entries = {}
            if entries != {name: data}:
                out["foreign URL"].append(task_id)
        return out


def run(tools, box, uid, trials, seed=1, report=None):
    """Runs `trials` trials; returns (counts, clean trial count)."""
    race = Race(tools, box, uid)
    rng = random.Random(seed)
    for number in range(1, trials + 1):
        race.trial(number, rng)
        if report:
            report(number)
    race.settle()
    counts = race.counts()
    bad = set(t[:-1] for hits in counts.values() for t in hits)
    return counts, trials - len(bad)


def lock_files_left(box):
    """Lock files in the shared host folder's runtime folder: each is
    unlinked when its lock is released, so none stays once both are idle."""
    run_folder = box.path("home", "run")
    return sorted(os.listdir(run_folder)) if os.path.exists(run_folder) else []


def check_race(tools, box, uid, trials):
    counts, clean = run(tools, box, uid, trials)
    check(clean == trials, "clean %d of %d trials: %s" % (clean, trials, counts))
    check(not lock_files_left(box), "lock files left: %s" % lock_files_left(box))
