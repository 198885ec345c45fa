#!/usr/bin/env python3
"""Network benchmark over the test bed of tests/net (network namespaces on a
bridge, vde2's wirefilter for delay and jitter, nftables for loss).

    bench.py --build BUILD_DIR [--mib N] [--runs N] [--cases a,b,...]

1. Throughput on a slow link (100 ms round trips +-20 ms; and the same with
   1% loss each way): alternately, a whole task of N MiB of incompressible
   client files by `zentu` (push to report), and one curl process sending the
   same archive's 2 MiB parts over one connection to the same back end from
   the same host. Printed: time to done, the parts' time (first part sent
   to last part stored, from the host's log) against curl's, their ratio
   (speed of ours against curl's; goal >= 0.9) and the retries.
2. Each case of tests/net/net.py once, with its figures.

Everything it starts lives in its own namespaces and ends with it."""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
NET = os.path.join(HERE, "..", "..", "tests", "net")
sys.path.insert(0, NET)
sys.path.insert(0, os.path.join(NET, "..", "e2e"))

import bed  # noqa: E402
import harness  # noqa: E402
import net  # noqa: E402
from harness import Failure, check  # noqa: E402

GOAL = 0.9
PART = net.PART
STAMP = re.compile(r"^(\S+) ")


def log_time(line):
    return datetime.fromisoformat(STAMP.match(line).group(1)).timestamp()


def parts_seconds(host, task_id_hint):
    """First part sent to the last part stored, from the host's own log:
    the first "uploadZoneData" line of the archive to its
    "reportFinshUpload" line."""
    lines = [l for l in host.log().splitlines() if task_id_hint in l]
    first = [l for l in lines if "ArkoUpload::uploadZoneData" in l]
    last = [l for l in lines if "ArkoUpload::reportFinshUpload" in l]
    check(first and last, "the host's log has no part lines for %s" % task_id_hint)
    return log_time(last[-1]) - log_time(first[0])


def ticket(backend, uid):
    with open(os.path.join(backend.data, "login-secret")) as f:
        secret = bytes.fromhex(f.read().strip())
    return harness.login_ticket(secret, uid, ttl=600)


def curl(host, args, timeout=600):
    done = subprocess.run(host.command(["curl", "-sf", "--noproxy", "*"] + args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    check(done.returncode == 0, "curl %s failed (%d): %s" % (args[-1], done.returncode, done.stderr.decode()))
    return done.stdout


def curl_parts(backend, host, uid, archive, name, workdir):
    """Token and initiate, then one curl process sending every part over one
    connection (timed), then complete. Returns the parts' seconds."""
    api = backend.endpoints["api"]
    storage = backend.endpoints["storage"]
    t = ticket(backend, uid)
    data = urllib.parse.quote(json.dumps({"fileName": name}, separators=(",", ":")), safe="")
    answer = json.loads(curl(host, ["-H", "Authorization: " + t, "%s/1.0/check/getToken?appId=1004&data=%s&sign=%s"
                                    % (api, data, urllib.parse.quote(t, safe=""))]))
    token = answer["data"]["token"]["token"]
    upload = json.loads(curl(host, ["--data-binary", "", "-H", "Authorization: " + token, "-H",
                                    "Content-Type: application/x-7z-compressed",
                                    "http://%s/%s?uploads" % (storage, name)]))["uploadid"]
    parts = []
    with open(archive, "rb") as f:
        while True:
            chunk = f.read(PART)
            if not chunk:
                break
            path = os.path.join(workdir, "part%d" % len(parts))
            with open(path, "wb") as out:
                out.write(chunk)
            parts.append(path)
    args = ["-o", "/dev/null", "-H", "Expect:", "-H", "Authorization: " + token]
    for i, path in enumerate(parts):
        args += ["-T", path, "http://%s/%s?partnumber=%d&uploadid=%s" % (storage, name, i, upload)]
    started = time.monotonic()
    curl(host, args)
    seconds = time.monotonic() - started
    curl(host, ["-o", "/dev/null", "-H", "Authorization: " + token, "-H", "Content-Type: application/x-7z-compressed",
                "--data-binary", json.dumps({"partcount": len(parts)}),
                "http://%s/%s?uploadid=%s" % (storage, name, upload)])
    for path in parts:
        os.unlink(path)
    return seconds


def throughput(tools, box, mib, runs, loss):
    """Alternating runs of a whole task and of curl over one slow link."""
    case = net.Case("bench%s" % ("l" if loss else "s"), tools, box)
    try:
        be = case.backend_host()
        cl = case.bed.add_host("c1", net.CLIENT, delay_ms=50, jitter_ms=10)
        if loss:
            cl.loss(10)
        rtt = case.bed.ping(cl, be, 10)
        backend = net.NsBackend(tools, box, be).start()
        uid = 930001
        host = net.NsHost(tools, box, uid, cl, backend).start()
        host.wait_connected(timeout=40)
        ours, theirs, done_times, retries = [], [], [], []
        for run in range(runs):
            before = net.retries(host)
            sources = net.write_files(box, host, [mib * 1024 * 1024])
            started = time.monotonic()
            task = net.add_task(backend, uid, sources)
            ended = backend.wait_task_ended(task["logId"], timeout=900, host=host)
            done_times.append(time.monotonic() - started)
            check(ended["state"] == "done", "task ended %s (%s)" % (ended["state"], ended["reason"]))
            retries.append(net.retries(host) - before)
            ours.append(parts_seconds(host, ended["taskId"]))
            archive = box.path("archive.zip")
            backend.get(ended["url"].rsplit("/", 1)[-1], archive)
            theirs.append(curl_parts(backend, cl, uid, archive, "benchcurl%d_x.7z" % run, box.root))
            os.unlink(archive)
        a, b = statistics.median(ours), statistics.median(theirs)
        ratio = b / a if a > 0 else 0.0
        label = "slow link%s" % (" with 1% loss" if loss else "")
        print("net bench %s (rtt %s ms, %d MiB, %d runs): time to done median %.1f s %s; parts: zentu median "
              "%.1f s (%.2f MiB/s) %s, curl median %.1f s (%.2f MiB/s) %s; speed against curl %.2fx "
              "(goal >= %.1fx: %s); retries %s"
              % (label, "%.0f" % rtt if rtt else "?", mib, runs, statistics.median(done_times),
                 ["%.1f" % x for x in done_times], a, mib / a, ["%.1f" % x for x in ours], b, mib / b,
                 ["%.1f" % x for x in theirs], ratio, GOAL, "met" if ratio >= GOAL else "not met", retries),
              flush=True)
        return ratio >= GOAL
    finally:
        case.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--mib", type=int, default=16)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default=",".join(sorted(net.CASES)))
    args = parser.parse_args()
    reason = bed.why_unusable()
    if reason:
        print("net bench: cannot run: %s" % reason)
        return 2
    signal.signal(signal.SIGTERM, net.on_signal)
    signal.signal(signal.SIGINT, net.on_signal)
    tools = harness.Tools(args.build)
    ok = True
    for loss in (False, True):
        box = harness.Sandbox("net-bench")
        try:
            ok = throughput(tools, box, args.mib, args.runs, loss) and ok
        except Failure as failure:
            print("net bench throughput: FAILED: %s" % failure, flush=True)
            ok = False
        finally:
            box.close(keep=False)
    for name in [c for c in args.cases.split(",") if c]:
        # Each case in a process of its own, bounded by its own clock.
        done = subprocess.run([sys.executable, os.path.join(NET, "net.py"), name, "--build", args.build],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        text = done.stdout.decode(errors="replace")
        for line in text.splitlines():
            if "figure:" in line or "FAILED" in line or "passed in" in line:
                print(line, flush=True)
        ok = ok and done.returncode == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
