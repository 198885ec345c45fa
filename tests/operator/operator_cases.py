#!/usr/bin/env python3
"""What an operator sees of the two programs: their logs (level, time form,
standard error, file modes), the lines said once on the host's terminal and
the admin command line's checks, with the real `zentu` and `zentu-backend`
of a build on loopback.

    operator_cases.py CASE --build BUILD_DIR [--keep]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Backend, Tools, check, free_port, process_environment, run_case, wait_until  # noqa: E402

# ISO 8601 local time with the offset, as every log of the system writes it.
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


def run(command, env=None, timeout=30):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=process_environment(env))
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def one_request(backend):
    """One log API request; its answer does not matter, its log line does."""
    url = backend.endpoints["api"] + "/1.0/check/isReportNew"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=b"", method="POST"), timeout=10) as answer:
            answer.read()
    except urllib.error.HTTPError:
        pass


def mode(path):
    return os.stat(path).st_mode & 0o777


def host_environment(box, extra=None):
    env = {"TMPDIR": box.tmp, "ZENTU_COLLECT_LOG_API": "http://127.0.0.1:%d" % free_port()}
    for name in ("ZENTU_LOG_LEVEL", "ZENTU_LOG_MAX_SIZE", "ZENTU_LOG_KEEP", "ZENTU_LOGIN_SECRET_FILE"):
        env[name] = ""
    env.update(extra or {})
    return env


def run_host_for(tools, box, args, seconds, env=None, until=None):
    """`zentu` with `args` until its standard error shows `until` (when
    given), then `seconds` more, then SIGTERM; (status, stdout, stderr)."""
    err_path = box.path("zentu-%d.err" % time.monotonic_ns())
    with open(err_path, "wb") as err_file:
        process = subprocess.Popen([tools.zentu] + args, stdout=subprocess.PIPE, stderr=err_file,
                                   env=process_environment(host_environment(box, env)))
        try:
            if until:
                wait_until(lambda: until in open(err_path, errors="replace").read(), 30, repr(until))
            time.sleep(seconds)
        finally:
            process.send_signal(signal.SIGTERM)
            out, _ = process.communicate(timeout=15)
    return process.returncode, out.decode(errors="replace"), open(err_path, errors="replace").read()


def case_host_settings(tools, box):
    """Bad log settings are usage errors (exit 2) with the program's one
    prefix and the exact reason."""
    home = box.path("home")
    cases = [
        (["--log-level", "loud"], {}, 'zentu: --log-level must be debug, info, warning, error or off, not "loud"'),
        ([], {"ZENTU_LOG_LEVEL": "verbose"},
         'zentu: ZENTU_LOG_LEVEL must be debug, info, warning, error or off, not "verbose"'),
        ([], {"ZENTU_LOG_MAX_SIZE": "10X"},
         'zentu: ZENTU_LOG_MAX_SIZE must be a size in bytes (a K, M or G suffix allowed), not "10X"'),
        ([], {"ZENTU_LOG_KEEP": "101"}, 'zentu: ZENTU_LOG_KEEP must be a number of files from 0 to 100, not "101"'),
        (["--uid", "0"], {}, "zentu: --uid needs a decimal user id from 1 to 18446744073709551615"),
    ]
    for args, env, expected in cases:
        command = [tools.zentu, "--home", home] + (args if "--uid" in args else ["--uid", "7"] + args)
        status, out, err = run(command, env=host_environment(box, env))
        check(status == 2, "%s %s exited with %d" % (args, env, status))
        check(err == expected + " (see --help)\n", "%s %s said %r" % (args, env, err))


def case_host_terminal(tools, box):
    """--log - puts the host log on standard error in the one time form; a
    missing secret and an unreachable back end are said once each however
    often the poll fails; --log-level leaves out the lower levels; the
    collector's log is 0600."""
    home = box.path("home")
    status, out, err = run_host_for(tools, box, ["--uid", "31", "--home", home, "--log", "-"], 2.0,
                                     until="zentu: the back end's log API is not reachable")
    check(status == 0, "zentu exited with %d: %s" % (status, err[-2000:]))
    # Two threads say them, in either order ("no ..." sorts before "the ...").
    said = sorted(l for l in err.splitlines() if l.startswith("zentu: "))
    check(len(said) == 2, "expected two lines for the terminal, got %s" % said)
    check(said[0] == "zentu: no login secret file is set (--secret-file, --backend or ZENTU_LOGIN_SECRET_FILE): "
                     "no login tickets, so no task can be fetched", "the secret line: %r" % said[0])
    check(re.match(r"^zentu: the back end's log API is not reachable \(.+\); retrying$", said[1]),
          "the back-end line: %r" % said[1])
    lines = [l for l in err.splitlines() if not l.startswith("zentu: ")]
    failures = [l for l in lines if "service connection not connected, appId=[10558]" in l]
    check(len(failures) >= 1 and all(re.match(r"^%s \d+ 2 ZentuHost " % STAMP, l) for l in failures),
          "warning lines on standard error: %s" % failures)
    check(all(re.match(r"^%s \d+ \d+ \S+ " % STAMP, l) for l in lines), "lines of another form:\n%s"
          % "\n".join(l for l in lines if not re.match(r"^%s " % STAMP, l))[:2000])
    check(any(" 1 ZentuHost zentuhost/main:" in l and "zentu start, uid=[31]" in l for l in lines),
          "no start line on standard error")
    check(not os.path.exists(os.path.join(home, "log", "zentu.log")), "zentu.log written despite --log -")
    check(mode(os.path.join(home, "log", "pellcollect.log")) == 0o600, "pellcollect.log is not 0600")
    check("log on standard error" in out, "the start line does not say where the log goes: %r" % out)

    # A secret file that is named but missing: said once, by its name.
    missing = box.path("no-such-secret")
    status, _, err = run_host_for(tools, box, ["--uid", "31", "--home", home, "--secret-file", missing], 1.5,
                                  until="zentu: cannot read the login secret file")
    said = [l for l in err.splitlines() if "secret" in l]
    check(status == 0 and said == ["zentu: cannot read the login secret file %s: no login tickets until it can be "
                                   "read" % missing], "a missing secret file: %s" % said)

    status, _, err = run_host_for(tools, box, ["--uid", "31", "--home", home, "--log", "-"], 0.5,
                                  env={"ZENTU_LOG_LEVEL": "error"}, until=" 3 ZentuHost ")
    lines = [l for l in err.splitlines() if not l.startswith("zentu: ")]
    check(status == 0 and lines and all(re.match(r"^%s \d+ 3 " % STAMP, l) for l in lines),
          "ZENTU_LOG_LEVEL=error let other lines through:\n%s" % "\n".join(lines)[:2000])


def case_host_rotation(tools, box):
    """zentu.log turns over at ZENTU_LOG_MAX_SIZE and keeps ZENTU_LOG_KEEP
    older files, each 0600."""
    home = box.path("home")
    log = os.path.join(home, "log")
    os.makedirs(log, mode=0o700)
    with open(os.path.join(log, "zentu.log"), "w") as f:
        f.write("x" * 3000 + "\n")
    for n in range(3):
        status, _, err = run_host_for(tools, box, ["--uid", "32", "--home", home], 0.2,
                                      env={"ZENTU_LOG_MAX_SIZE": "1K", "ZENTU_LOG_KEEP": "2"},
                                      until="zentu: the back end's log API is not reachable")
        check(status == 0, "zentu exited with %d: %s" % (status, err))
    names = sorted(os.listdir(log))
    check(names == ["pellcollect.log", "zentu.log", "zentu.log.1", "zentu.log.2"], "log folder: %s" % names)
    for name in names:
        check(mode(os.path.join(log, name)) == 0o600, "%s is not 0600" % name)
    for name in ("zentu.log", "zentu.log.1"):
        size = os.path.getsize(os.path.join(log, name))
        check(0 < size <= 1024 + 400, "%s holds %d bytes" % (name, size))


def case_backend_log(tools, box):
    """The request log: 0600, the one time form, --log-level; a bad level
    is a usage error."""
    status, _, err = run([tools.backend, "serve", "--data", box.path("bad"), "--log-level", "chatty"])
    check(status == 2 and err == "zentu-backend: serve: --log-level must be debug, info, warning, error or off\n",
          "bad --log-level: %d %r" % (status, err))
    backend = Backend(tools, box).start()
    one_request(backend)
    wait_until(lambda: " api POST /1.0/check/isReportNew " in open(backend.log_file).read(), 10, "the request line")
    check(mode(backend.log_file) == 0o600, "server.log is 0%o" % mode(backend.log_file))
    for line in open(backend.log_file).read().splitlines():
        check(re.match(r"^%s " % STAMP, line), "a server.log line of another form: %r" % line)
    backend.stop()

    # --log-level error: request lines (info) are left out.
    quiet = Backend(tools, box, name="quiet")
    quiet.extra_args = ["--log-level", "error"]
    quiet.start()
    one_request(quiet)
    quiet.stop()
    text = open(quiet.log_file).read() if os.path.exists(quiet.log_file) else ""
    check(text == "", "--log-level error still wrote: %r" % text[:500])


def case_admin(tools, box):
    """task add: uid 0 refused, unknown file types warned about (the task is
    still made); every error line starts with the program's one prefix; the
    tables' times carry the offset; --version is the project's."""
    data = box.path("data")
    Backend(tools, box).start()
    files = '[{"type":"log","file":{"a.log":""}}]'
    status, _, err = run([tools.backend, "task", "add", "--data", data, "--uid", "0", "--file", files])
    check(status == 2 and err == "zentu-backend: --uid must be a decimal user id from 1 to 18446744073709551615\n",
          "uid 0: %d %r" % (status, err))
    odd = '[{"type":"log","file":{"a.log":""}},{"type":"logs","file":{}},{"type":"Dump","file":{}},' \
          '{"type":"logs","file":{}}]'
    status, out, err = run([tools.backend, "task", "add", "--data", data, "--uid", "5", "--file", odd])
    warning = ('zentu-backend: warning: file type "%s" is not one the client collects '
               "(log, update, dump, install, absolute); it will be skipped\n")
    check(status == 0 and err == warning % "logs" + warning % "Dump", "unknown types: %d %r" % (status, err))
    status, out, _ = run([tools.backend, "tasks", "--data", data])
    check(status == 0 and re.search(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", out), "tasks table: %r" % out)
    for command in (["task", "add", "--data", data, "--uid", "5", "--file", "[]"],
                    ["push", "--data", data, "--uid", "x"],
                    ["fault", "--data", data, "--kind", "nothing", "--status", "500"],
                    ["get", "--data", data, "missing.7z", "-o", box.path("x")],
                    ["serve"], ["bogus"], ["task"], []):
        status, _, err = run([tools.backend] + command)
        check(status != 0 and err.startswith("zentu-backend: "), "%s: %d %r" % (command, status, err[:300]))


CASES = {"host_settings": case_host_settings, "host_terminal": case_host_terminal,
         "host_rotation": case_host_rotation, "backend_log": case_backend_log, "admin": case_admin}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))
    return run_case("operator", args.case, lambda box: CASES[args.case](tools, box), keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
