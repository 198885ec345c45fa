"""Runs the real host client `zentu` and the real back end `zentu-backend` as
separate processes on loopback, each test in a sandbox of its own (ports,
data folder, host folder, temporary folder)."""

import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import traceback

COLLECTOR_APP = 10558


class Failure(Exception):
    """A check of a test failed; the message says which and why."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


HERE = os.path.dirname(os.path.abspath(__file__))


def process_environment(extra=None):
    """The environment of a started process: sanitizer run-time defaults
    (which only sanitizer builds read) unless the caller set them."""
    env = dict(os.environ)
    defaults = {
        "TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1:suppressions=%s" % os.path.join(HERE, "tsan.supp"),
        "ASAN_OPTIONS": "detect_leaks=1:strict_string_checks=1",
        "LSAN_OPTIONS": "suppressions=%s" % os.path.join(HERE, "lsan.supp"),
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }
    for name, value in defaults.items():
        env.setdefault(name, value)
    env.update(extra or {})
    return env


def login_ticket(key, uid, ttl=300):
    """A login ticket for `uid` signed with the back end's login secret `key`
    (bytes), valid for `ttl` seconds from now."""
    message = "%s.%d" % (uid, int(time.time()) + ttl)
    return message + "." + hmac.new(key, message.encode(), hashlib.sha256).hexdigest()


def start_serve(command, data, stdout, stderr, env=None, preexec=None, timeout=30, detail=lambda: ""):
    """Starts the back end's `serve` command line `command` (serving DATA) and
    waits for it to write DATA/endpoints.json; returns (process, endpoints).
    A back end that ends first fails the test, with `detail()` appended."""
    endpoints_file = os.path.join(data, "endpoints.json")
    process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=process_environment(env),
                               preexec_fn=preexec)

    def ready():
        if process.poll() is not None:
            raise Failure("zentu-backend ended at start (status %s)%s" % (process.returncode, detail()))
        return os.path.exists(endpoints_file) and os.path.getsize(endpoints_file) > 0
    try:
        wait_until(ready, timeout, "the back end's endpoints.json")
    except Failure:
        if process.poll() is None:
            process.kill()
            process.wait()
        raise
    with open(endpoints_file) as f:
        return process, json.load(f)


class Serve:
    """One `zentu-backend serve` on free loopback ports in a folder of its own
    (WORK/data, its standard error in WORK/serve.err), for suites that drive
    the back end without a host."""

    def __init__(self, exe, work, extra=(), env=None, preexec=None):
        self.exe = exe
        self.data = os.path.join(work, "data")
        self.err_path = os.path.join(work, "serve.err")
        self.err = open(self.err_path, "w")
        command = [exe, "serve", "--data", self.data, "--api-port", "0", "--storage-port", "0"] + list(extra)
        self.process, self.endpoints = start_serve(command, self.data, subprocess.DEVNULL, self.err, env, preexec,
                                                   detail=lambda: ": " + self.stderr())

    def stderr(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def secret(self):
        """The login secret the back end made in its folder."""
        with open(os.path.join(self.data, "login-secret")) as f:
            return bytes.fromhex(f.read().strip())

    def run(self, *args, expect=0, timeout=120):
        """One admin command on this back end's folder; its exit status must be `expect`."""
        r = subprocess.run([self.exe] + list(args) + ["--data", self.data], capture_output=True, text=True,
                           timeout=timeout, env=process_environment())
        check(r.returncode == expect, "%s: exit %d, expected %d: %s" % (" ".join(args), r.returncode, expect,
                                                                        r.stderr))
        return r

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.err.close()


class Tools:
    def __init__(self, build_dir):
        lib = os.path.join(build_dir, "lib", "zentu")
        self.zentu = os.path.join(lib, "zentu")
        self.backend = os.path.join(lib, "zentu-backend")
        for path in (self.zentu, self.backend, os.path.join(lib, "libzentucollect.so")):
            check(os.path.exists(path), "missing %s (build first)" % path)


class Sandbox:
    """A private folder tree for one test; kept when the test fails."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="zentu-e2e-%s-" % name)
        self.tmp = self.path("tmp")
        os.makedirs(self.tmp)
        self.processes = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, data, age_seconds=None):
        target = self.path(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if age_seconds is not None:
            when = time.time() - age_seconds
            os.utime(target, (when, when))
        return target

    # Lines in a process's output that mean a fault even when the test passed.
    TROUBLE = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
               "runtime error:", "QObject::", "QThread: Destroyed while", "QSocketNotifier:")

    def trouble(self):
        """Sanitizer reports and Qt thread warnings in the processes' output."""
        found = []
        for name in sorted(os.listdir(self.root)):
            if name.endswith(".out"):
                with open(self.path(name), errors="replace") as f:
                    found += ["%s: %s" % (name, line.rstrip()) for line in f
                              if any(t in line for t in self.TROUBLE)]
        return found

    def close(self, keep):
        for process in reversed(self.processes):
            process.stop_quietly()
        if keep:
            print("e2e: files of this test kept in %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class Backend:
    def __init__(self, tools, sandbox, api_port=0, storage_port=0, name="data", secret_file=None, bind=None):
        self.tools = tools
        self.bind = bind
        self.sandbox = sandbox
        self.data = sandbox.path(name)
        self.api_port = api_port
        self.storage_port = storage_port
        self.process = None
        self.exit_problems = []
        self.endpoints = None
        self.endpoints_file = os.path.join(self.data, "endpoints.json")
        self.own_secret = secret_file
        self.secret_file = secret_file or os.path.join(self.data, "login-secret")
        self.log_file = os.path.join(self.data, "server.log")
        self.extra_args = []  # more serve options
        sandbox.processes.append(self)

    def start(self, timeout=20):
        os.makedirs(self.data, exist_ok=True)
        if os.path.exists(self.endpoints_file):
            os.unlink(self.endpoints_file)
        self.out = open(os.path.join(self.sandbox.root, "backend-%d.out" % time.monotonic_ns()), "wb")
        self.process, self.endpoints = start_serve(self.serve_command(), self.data, stdout=self.out,
                                                   stderr=subprocess.STDOUT, timeout=timeout)
        return self

    def serve_command(self):
        command = [self.tools.backend, "serve", "--data", self.data,
                   "--api-port", str(self.api_port), "--storage-port", str(self.storage_port)]
        if self.own_secret:
            command += ["--secret-file", self.own_secret]
        if self.bind:
            command += ["--bind", self.bind]
        return command + self.extra_args

    def stop(self, timeout=10):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def stop_quietly(self):
        try:
            self.stop()
        except Exception:  # the test's own failure is what matters
            pass

    # -- admin commands
    def cli(self, *args, parse=True):
        command = [self.tools.backend] + list(args) + ["--data", self.data]
        if parse:
            command.append("--json")
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                              env=process_environment())
        check(done.returncode == 0, "zentu-backend %s failed (%d): %s"
              % (" ".join(args), done.returncode, done.stderr.decode(errors="replace")))
        return json.loads(done.stdout) if parse else done.stdout.decode(errors="replace")

    def add_task(self, uid, files, size=None, task_id=None, push=True):
        args = ["task", "add", "--uid", str(uid), "--file", json.dumps(files)]
        if size is not None:
            args += ["--size", str(size)]
        if task_id is not None:
            args += ["--task-id", task_id]
        if push:
            args.append("--push")
        return self.cli(*args)

    def push(self, uid):
        return self.cli("push", "--uid", str(uid))

    def listed(self, kind):
        """Every row of a listing command, oldest first (it pages like the admin API)."""
        return self.cli(kind, "--all", "--order", "asc")["items"]

    def task(self, log_id):
        for t in self.listed("tasks"):
            if t["logId"] == str(log_id):
                return t
        raise Failure("no task with logId %s" % log_id)

    def wait_task_ended(self, log_id, timeout=40, host=None):
        def ended():
            if host is not None:
                host.check_running()
            t = self.task(log_id)
            return t if t["state"] != "pending" else None
        return wait_until(ended, timeout, "task %s to be done or failed" % log_id, interval=0.1)

    def uploads(self):
        return self.listed("uploads")

    def reports(self):
        return self.listed("reports")

    def fault(self, *args):
        return self.cli("fault", *args, parse=False)

    def get(self, name, target):
        self.cli("get", name, "-o", target, parse=False)
        with open(target, "rb") as f:
            return f.read()

    def requests(self):
        """The request log: one (listener, method, target, status) per request."""
        lines = []
        if not os.path.exists(self.log_file):
            return lines
        pattern = re.compile(r"^\S+ (api|storage) (\S+) (\S+) (\d{3}) ")
        with open(self.log_file, errors="replace") as f:
            for line in f:
                m = pattern.match(line)
                if m:
                    lines.append((m.group(1), m.group(2), m.group(3), int(m.group(4))))
        return lines

    def part_puts(self, since=0):
        return [r for r in self.requests()[since:] if r[0] == "storage" and r[1] == "PUT"]


class Host:
    """One `zentu` process for one user and host folder."""

    def __init__(self, tools, sandbox, uid, home="home", backend=None, env=None, time_scale=None):
        self.tools = tools
        self.sandbox = sandbox
        self.uid = uid
        self.home = sandbox.path(home)
        self.backend = backend
        self.extra_env = dict(env or {})
        if time_scale is not None:
            self.extra_env["ZENTU_COLLECT_TIME_SCALE"] = str(time_scale)
        self.process = None
        self.exit_problems = []
        self.log_file = os.path.join(self.home, "log", "zentu.log")
        self.records_file = os.path.join(self.home, "business", "datareport.jsonl")
        self.staging = os.path.join(self.home, "temp", "staging", str(uid))
        self.archives = os.path.join(self.home, "temp", "collect", str(uid))
        sandbox.processes.append(self)

    def folder(self, name):
        path = os.path.join(self.home, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start(self):
        env = process_environment({"TMPDIR": self.sandbox.tmp})
        for name in ("ZENTU_HOME", "ZENTU_COLLECT_TIME_SCALE", "ZENTU_LOGIN_SECRET_FILE"):
            env.pop(name, None)
        env.update(self.extra_env)
        command = [self.tools.zentu, "--uid", str(self.uid), "--home", self.home]
        if self.backend is not None:
            command += ["--backend", self.backend.endpoints_file]
        self.out = open(os.path.join(self.sandbox.root, "zentu-%d.out" % time.monotonic_ns()), "wb")
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        return self

    @property
    def pid(self):
        return self.process.pid

    def check_running(self):
        check(self.process is not None and self.process.poll() is None,
              "zentu ended unexpectedly (status %s)" % (self.process.returncode if self.process else None))

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def count(self, text):
        return self.log().count(text)

    def wait_log(self, text, timeout=20, times=1):
        def seen():
            self.check_running()
            return self.count(text) >= times
        wait_until(seen, timeout, "%r in the host log" % text)

    def wait_connected(self, times=1, timeout=20):
        self.wait_log("service connection connected, appId=[%d]" % COLLECTOR_APP, timeout, times)

    def records(self):
        try:
            with open(self.records_file) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def statuses(self, task_id):
        return [r["text"]["status"] for r in self.records()
                if isinstance(r.get("text"), dict) and r["text"].get("taskId") == task_id]

    def terminate(self, timeout=10):
        """SIGTERM; returns (exit status, seconds it took)."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("zentu did not exit within %d s of SIGTERM" % timeout)
        self.process = None
        return status, time.monotonic() - started

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.process = None

    def stop_quietly(self):
        """SIGTERM (SIGKILL after 10 s); a bad exit goes to `exit_problems`."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(10)
                if status != 0:
                    self.exit_problems.append("zentu exited with %d after SIGTERM" % status)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self.exit_problems.append("zentu did not stop within 10 s of SIGTERM")
        self.process = None


class Skipped(Exception):
    """The case cannot run on this machine (the reason is printed); ctest
    counts it as skipped (exit status 77)."""


def run_case(suite, name, run, keep=False):
    """Runs one case in a sandbox of its own: `run(box)`, then every process
    it started is stopped and their output checked for sanitizer reports.
    Prints the outcome; returns the exit status of the case."""
    box = Sandbox(name if suite == "e2e" else "%s-%s" % (suite, name))
    started = time.monotonic()
    ok = False
    try:
        run(box)
        for process in box.processes:
            process.stop_quietly()
        trouble = [p for process in box.processes for p in process.exit_problems] + box.trouble()
        check(not trouble, "faults reported by the processes:\n  " + "\n  ".join(trouble[:20]))
        ok = True
    except Skipped as skipped:
        for process in box.processes:
            process.stop_quietly()
        box.close(keep=keep)
        print("%s %s: skipped: %s" % (suite, name, skipped))
        return 77
    except Failure as failure:
        print("%s %s: FAILED: %s" % (suite, name, failure))
    except Exception:
        traceback.print_exc()
        print("%s %s: FAILED with an error" % (suite, name))
    finally:
        box.close(keep=keep or not ok)
    print("%s %s: %s in %.1f s" % (suite, name, "passed" if ok else "failed", time.monotonic() - started))
    return 0 if ok else 1
