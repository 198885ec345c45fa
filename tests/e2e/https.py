#!/usr/bin/env python3
"""End-to-end over https: the back end serves both listeners with a
certificate signed by a throwaway CA made with openssl for the case; the real
host takes the scheme and the CA file from endpoints.json.

    https.py CASE --build BUILD_DIR [--keep]

https_task: a whole task completes over https and its archive is stored.
https_wrong_ca: the endpoints name a CA that did not sign the certificate:
the task does not complete, nothing is stored, and zentu.log says why."""

import argparse
import io
import os
import subprocess
import sys
import zipfile

from harness import Backend, Host, Tools, check, run_case

PART = 2 * 1024 * 1024


class Test:
    def __init__(self, tools, box):
        self.tools = tools
        self.box = box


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
    with zipfile.ZipFile(io.BytesIO(stored)) as z:
        check(z.testzip() is None, "the stored archive is corrupt")
        check(z.namelist() == ["big.bin"] and z.read("big.bin") == data, "entries %s" % z.namelist())
    done = subprocess.run(["unzip", "-tq", test.box.path("got.zip")], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    check(done.returncode == 0, "unzip -t: %s" % done.stdout.decode(errors="replace"))
    check(host.count("TLS peer not accepted") == 0, "a peer was refused in a run that should trust it")


def case_https_wrong_ca(test):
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
