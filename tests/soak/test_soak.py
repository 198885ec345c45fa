#!/usr/bin/env python3
"""bench/soak/soak.py over fake runs: a task that does not end within its
bound is hung even when it ends afterwards, a race pair that never ends is
still counted, and either makes the run fail."""

import contextlib
import io
import os
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "soak"))

import soak  # noqa: E402
from harness import Failure  # noqa: E402


def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return out.getvalue()


class FakeBackend:
    """Tasks that end as told: "prompt" ones within the wait, "late" ones
    only after the wait has timed out, "never" ones not at all."""

    def __init__(self):
        self.tasks = {}  # logId -> (taskId, how, entries)
        self.done = set()

    def add(self, task_id, how, entries):
        log_id = str(len(self.tasks) + 1)
        self.tasks[log_id] = (task_id, how, entries)
        return log_id

    def wait_task_ended(self, log_id, timeout):
        how = self.tasks[log_id][1]
        if how == "prompt":
            self.done.add(log_id)
            return
        if how == "late":
            self.done.add(log_id)  # ends, but only after the time-out
        raise Failure("timed out after %.0f s waiting for task %s" % (timeout, log_id))

    def listed(self, command):
        assert command == "tasks"
        return [{"logId": log_id, "state": "done" if log_id in self.done else "pending",
                 "url": "http://127.0.0.1/obj-%s" % log_id, "reason": ""} for log_id in self.tasks]

    def uploads(self):
        return [{"name": self.tasks[log_id][0] + "_20261225000000_m.7z", "state": "complete"}
                for log_id in self.done]

    def reports(self):
        return [{"kind": "report", "logId": log_id} for log_id in self.done]

    def get(self, name, target):
        return archive(self.tasks[name[len("obj-"):]][2])


class FakeSandbox:
    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="soak-test-")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def trouble(self):
        return []

    def close(self, keep=False):
        pass


def fake_run(plan):
    """A run whose tasks end as `plan` ("prompt", "late", "never") says."""
    def run(tools, box, trials, deadline, rng):
        backend = FakeBackend()
        tally = soak.Tally("fake")
        for number, how in enumerate(plan, 1):
            task_id = "%s%d" % (how, number)
            entries = {task_id + ".bin": os.urandom(64)}
            log_id = backend.add(task_id, how, entries)
            tally.add(task_id, log_id, entries)
            tally.wait_ended(backend, [log_id])
        return tally, backend
    return run


class FakeRace:
    """soak's view of tests/e2e/race.py's Race: task a ends, task b never does."""

    def __init__(self, tools, box, uid):
        self.backend = FakeBackend()
        self.hosts = [None, None]

    def push_pair(self, number, rng):
        pair = []
        for letter, how in (("a", "prompt"), ("b", "never")):
            task_id = "race%d%s" % (number, letter)
            name = task_id + ".bin"
            data = os.urandom(64)
            pair.append((task_id, self.backend.add(task_id, how, {name: data}), name, data))
        return pair

    def settle(self):
        pass


def counted(tally, backend):
    return tally.count(backend, FakeSandbox("count"))


class SoakCounting(unittest.TestCase):
    def test_a_task_ended_after_its_bound_is_hung(self):
        tally, backend = fake_run(["prompt", "late"])(None, None, 2, 0, None)
        counts = counted(tally, backend)
        self.assertEqual(counts["completed"], ["prompt1"])
        self.assertEqual(counts["hung"], ["late2"])
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertFalse(tally.report(counts, 1))

    def test_tasks_ended_in_time_pass(self):
        tally, backend = fake_run(["prompt", "prompt"])(None, None, 2, 0, None)
        counts = counted(tally, backend)
        self.assertEqual(counts["completed"], ["prompt1", "prompt2"])
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertTrue(tally.report(counts, 1))

    def test_a_race_pair_that_does_not_end_is_counted(self):
        real = soak.race.Race
        soak.race.Race = FakeRace
        try:
            tally, backend = soak.run_race(None, None, 1, float("inf"), None, True)
        finally:
            soak.race.Race = real
        counts = counted(tally, backend)
        self.assertEqual(counts["completed"], ["race1a"])
        self.assertEqual(counts["hung"], ["race1b"])

    def test_the_run_fails_and_names_the_hung_task(self):
        saved = (soak.Tools, soak.Sandbox, dict(soak.RUNS), sys.argv)
        soak.Tools = lambda build: None
        soak.Sandbox = FakeSandbox
        soak.RUNS["fake"] = fake_run(["prompt", "late", "prompt"])
        sys.argv = ["soak.py", "--build", "unused", "fake"]
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                status = soak.main()
        finally:
            soak.Tools, soak.Sandbox, runs, sys.argv = saved
            soak.RUNS.clear()
            soak.RUNS.update(runs)
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("fake: 3 tasks", out.getvalue())
        self.assertIn("  completed   2\n", out.getvalue())
        self.assertIn("  hung        1  late2\n", out.getvalue())


if __name__ == "__main__":
    unittest.main()
