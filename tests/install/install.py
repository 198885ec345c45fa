#!/usr/bin/env python3
"""The installed layout and the Debian packages, tried from outside the build
tree: `cmake --install` into a temporary prefix (or the packages' files
unpacked into a temporary root), then the programs run from there.

    install.py CASE --build BUILD_DIR --source SOURCE_DIR --version X.Y.Z [--keep]
"""

import argparse
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Backend, Host, check, process_environment, run_case, wait_until  # noqa: E402

LAYOUT = [
    "bin/zentu",
    "bin/zentu-backend",
    "etc/logrotate.d/zentu-backend",
    "include/hx/appdatapath.h",
    "include/hx/hxcom.h",
    "include/hx/hxcomponententry.h",
    "include/hx/hxexport.h",
    "include/hx/hxhttp.h",
    "include/hx/hxjson.h",
    "include/hx/hxlog.h",
    "include/hx/hxproxy.h",
    "include/hx/sigslot.h",
    "include/hx/wininethttp.h",
    "lib/cmake/ZentuHost/ZentuHostConfig.cmake",
    "lib/cmake/ZentuHost/ZentuHostConfigVersion.cmake",
    "lib/cmake/ZentuHost/ZentuHostTargets.cmake",
    "lib/systemd/system/zentu-backend.service",
    "lib/systemd/user/zentu.service",
    "lib/zentu/libPellCollect.so",
    "lib/zentu/libhxbase.so",
    "lib/zentu/libhxui.so",
    "lib/zentu/libhxutility.so",
    "lib/zentu/libzentucollect.so",
    "share/man/man1/zentu-backend.1",
    "share/man/man1/zentu.1",
]

# Where each installed ELF file finds the libraries of its own package.
RUNPATHS = {
    "bin/zentu": "$ORIGIN/../lib/zentu",
    "lib/zentu/libzentucollect.so": "$ORIGIN",
    "lib/zentu/libPellCollect.so": "$ORIGIN",
    "lib/zentu/libhxbase.so": "$ORIGIN",
    "lib/zentu/libhxutility.so": "$ORIGIN",
    "lib/zentu/libhxui.so": "$ORIGIN",
}

PACKAGES = {
    "zentu-backend": {"bin/zentu-backend", "lib/systemd/system/zentu-backend.service",
                      "share/man/man1/zentu-backend.1", "etc/logrotate.d/zentu-backend"},
    "zentu": {"bin/zentu", "lib/systemd/user/zentu.service", "share/man/man1/zentu.1",
              "lib/zentu/libPellCollect.so", "lib/zentu/libhxbase.so", "lib/zentu/libhxui.so",
              "lib/zentu/libhxutility.so", "lib/zentu/libzentucollect.so"},
    "zentu-dev": {p for p in LAYOUT if p.startswith(("include/", "lib/cmake/"))},
}


class Tools:
    """The two programs as installed under `prefix`."""

    def __init__(self, prefix):
        self.zentu = os.path.join(prefix, "bin", "zentu")
        self.backend = os.path.join(prefix, "bin", "zentu-backend")


class Test:
    def __init__(self, args, box):
        self.build = args.build
        self.source = args.source
        self.version = args.version
        self.cxx_flags = args.cxx_flags
        self.box = box

    def run(self, command, env=None, timeout=120, cwd=None):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                              env=process_environment(env), cwd=cwd)
        return done.returncode, done.stdout.decode(errors="replace")

    def must(self, command, **kwargs):
        status, out = self.run(command, **kwargs)
        check(status == 0, "%s exited with %d:\n%s" % (" ".join(command), status, out[-3000:]))
        return out

    def install(self):
        prefix = self.box.path("prefix")
        self.must(["cmake", "--install", self.build, "--prefix", prefix])
        return prefix


def without_build_type(files):
    """The file list without the targets file named after the build type."""
    return sorted(f for f in files if not re.match(r"lib/cmake/ZentuHost/ZentuHostTargets-.*\.cmake$", f))


def installed_files(root):
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return without_build_type(found)


def runpath(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, check=True).stdout.decode()
    m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return m.group(1) if m else None


def check_runs_alone(test, root, build_dir):
    """Every ELF file under `root`: its RUNPATH, and no library resolved from
    the build tree."""
    for relative, expected in RUNPATHS.items():
        got = runpath(os.path.join(root, relative))
        check(got == expected, "%s has RUNPATH %r, expected %r" % (relative, got, expected))
    check(runpath(os.path.join(root, "bin/zentu-backend")) in (None, "$ORIGIN"),
          "zentu-backend has a RUNPATH outside its package")
    for relative in list(RUNPATHS) + ["bin/zentu-backend"]:
        out = test.must(["ldd", os.path.join(root, relative)], env={"LD_LIBRARY_PATH": ""})
        check("not found" not in out, "%s misses a library:\n%s" % (relative, out))
        check(build_dir not in out, "%s takes a library from the build tree:\n%s" % (relative, out))
        for name in ("libhxbase.so", "libhxutility.so", "libhxui.so"):
            for line in out.splitlines():
                if line.strip().startswith(name + " "):
                    check(os.path.join(root, "lib", "zentu") in os.path.normpath(line.split("=>")[1]),
                          "%s finds %s outside the installed folder: %s" % (relative, name, line))


def check_versions(test, tools):
    for program, path in (("zentu", tools.zentu), ("zentu-backend", tools.backend)):
        out = test.must([path, "--version"])
        check(out == "%s %s\n" % (program, test.version),
              "%s --version printed %r, expected the project's version %s" % (program, out, test.version))


def run_one_task(test, tools):
    """The back end and the host from `tools`, one task pushed, collected,
    uploaded and reported; the host's log shows the installed component."""
    box = test.box
    backend = Backend(tools, box).start()
    host = Host(tools, box, 777001, backend=backend, env={"LD_LIBRARY_PATH": ""}).start()
    host.wait_connected()
    box.write(os.path.join(host.folder("log"), "client1.log"), "installed client log\n")
    # An "install" entry is looked for beside the program (bin/) and beside
    # the installed component (lib/zentu/), where the framework's libraries are.
    task = backend.add_task(777001, [{"type": "log", "file": {"client[latest_1]": ""}},
                                     {"type": "install", "file": {"libhxbase.so": ""}}])
    ended = backend.wait_task_ended(task["logId"], host=host)
    check(ended["state"] == "done", "the task ended as %s" % ended)
    data = backend.get(ended["url"].rsplit("/", 1)[-1], box.path("got.zip"))
    components = os.path.join(os.path.dirname(os.path.dirname(tools.zentu)), "lib", "zentu")
    with open(os.path.join(components, "libhxbase.so"), "rb") as f:
        framework = f.read()
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        check(archive.testzip() is None, "the stored archive is damaged")
        check({n: archive.read(n) for n in archive.namelist()} ==
              {"client1.log": b"installed client log\n", "libhxbase.so": framework},
              "the stored archive holds %s" % archive.namelist())
    check("is not exists!" not in host.log(), "an entry was not found:\n%s" % host.log()[-2000:])
    loaded = os.path.join(components, "libzentucollect.so")
    check("component loaded, path=[%s]" % loaded in host.log(),
          "the host did not load %s:\n%s" % (loaded, host.log()[-2000:]))
    status, _ = host.terminate()
    check(status == 0, "zentu exited with %d after SIGTERM" % status)


def verify_units(test, root, bindir):
    """systemd-analyze verify on both units; ExecStart names `bindir`."""
    runtime = test.box.path("runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    # The units' Documentation= names the manual pages: verify looks them up.
    env = {"MANPATH": os.path.join(root, "share", "man"), "XDG_RUNTIME_DIR": runtime}
    for unit, program, scope in (("lib/systemd/system/zentu-backend.service", "zentu-backend", []),
                                 ("lib/systemd/user/zentu.service", "zentu", ["--user"])):
        path = os.path.join(root, unit)
        with open(path) as f:
            text = f.read()
        starts = [l for l in text.splitlines() if l.startswith("ExecStart=")]
        check(len(starts) == 1 and starts[0].startswith("ExecStart=%s/%s " % (bindir, program)),
              "%s starts %s, not %s/%s" % (unit, starts, bindir, program))
        test.must(["systemd-analyze"] + scope + ["verify", path], env=env)
    with open(os.path.join(root, "lib/systemd/system/zentu-backend.service")) as f:
        service = f.read()
    for setting in ("DynamicUser=yes", "StateDirectory=zentu-backend", "NoNewPrivileges=yes",
                    "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "Type=notify",
                    "WatchdogSec=30", "LogsDirectory=zentu-backend"):
        check(setting in service.splitlines(), "the back end's unit lacks %s" % setting)


# ------------------------------------------------------------------ cases

def case_layout(test):
    """cmake --install: the exact layout, run paths relative to the files,
    both programs' versions, man pages rendered, and a whole task run from the
    prefix with nothing of the build tree on the library path."""
    prefix = test.install()
    got = installed_files(prefix)
    check(got == LAYOUT, "installed files differ:\n  missing %s\n  unexpected %s"
          % (sorted(set(LAYOUT) - set(got)), sorted(set(got) - set(LAYOUT))))
    check_runs_alone(test, prefix, test.build)
    tools = Tools(prefix)
    check_versions(test, tools)
    for program in ("zentu", "zentu-backend"):
        page = os.path.join(prefix, "share/man/man1/%s.1" % program)
        text = test.must(["man", "-l", "-P", "cat", page], env={"MANWIDTH": "200"})
        check("NAME" in text and "--help" in text and "--version" in text and "--log-level" in text,
              "%s.1 lacks its options:\n%s" % (program, text[:2000]))
    run_one_task(test, tools)


def case_units(test):
    """The units name the programs under the prefix given at install time
    (two prefixes from one build) and pass systemd-analyze verify."""
    for name in ("first", "second"):
        prefix = test.box.path(name)
        test.must(["cmake", "--install", test.build, "--prefix", prefix])
        verify_units(test, prefix, os.path.join(prefix, "bin"))


def case_component(test):
    """A component built against the installed framework alone, through
    find_package(ZentuHost), loaded and started."""
    prefix = test.install()
    work = test.box.path("component")
    # The build's own flags (a sanitizer build's component needs its run-time).
    flags = {"CXXFLAGS": test.cxx_flags}
    test.must(["cmake", "-S", os.path.join(test.source, "tests", "install", "component"), "-B", work,
               "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], env=flags)
    with open(os.path.join(work, "CMakeCache.txt")) as f:
        cache = f.read()
    check("ZentuHost_DIR:PATH=%s/lib/cmake/ZentuHost" % prefix in cache,
          "find_package(ZentuHost) did not take the installed package")
    test.must(["cmake", "--build", work, "-j", "2"])
    out = test.must([os.path.join(work, "tinyhost"), os.path.join(work, "libtinycomponent.so")])
    check(out == 'TinyComponent TinyEntry::StartComponent {"started":1}\n', "the component logged %r" % out)


def build_packages(test):
    target = test.box.path("packages")
    test.must(["cpack", "--config", os.path.join(test.build, "CPackConfig.cmake"), "-B", target], timeout=600)
    debs = {}
    for name in os.listdir(target):
        m = re.match(r"^([a-z-]+)_([0-9.]+)_([a-z0-9]+)\.deb$", name)
        if m:
            debs[m.group(1)] = os.path.join(target, name)
    check(sorted(debs) == sorted(PACKAGES), "packages built: %s" % sorted(os.listdir(target)))
    return debs


def dpkg_install(test, root, debs):
    """dpkg -i into a scratch root of its own (its own package database):
    the root holds only sh, rm and ldconfig for the maintainer scripts, so
    the libraries the packages depend on are missing there on purpose (apt
    resolves them on this system, see above) and the programs run with this
    system's libraries."""
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "bin", "sbin", "etc"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    for program in ("/bin/sh", "/bin/rm", "/sbin/ldconfig"):
        real = os.path.realpath(program)
        shutil.copy(real, os.path.join(root, program.lstrip("/")))
        for line in subprocess.run(["ldd", real], stdout=subprocess.PIPE).stdout.decode().splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                target = os.path.join(root, m.group(1).lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(m.group(1), target)
    out = test.must(["dpkg", "--root=" + root, "--force-depends", "--log=/dev/null", "-i"] + sorted(debs.values()),
                    env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    listed = test.must(["dpkg", "--root=" + root, "-l"] + sorted(PACKAGES))
    for package in PACKAGES:
        check(re.search(r"^ii  %s\s+%s\s" % (re.escape(package), re.escape(test.version)), listed, re.M),
              "dpkg did not install %s:\n%s\n%s" % (package, out[-2000:], listed))


def check_packaged_units(test, root):
    """The packaged units are those of an install into /usr; the system unit
    passes systemd-analyze verify inside the unpacked root (which gets the
    system's own units for the targets it names). A user manager cannot
    verify inside another root: the user unit's text is compared with a
    verified install's."""
    prefix = test.install()
    verify_units(test, prefix, os.path.join(prefix, "bin"))
    for unit in ("lib/systemd/system/zentu-backend.service", "lib/systemd/user/zentu.service"):
        with open(os.path.join(prefix, unit)) as f:
            expected = f.read().replace(os.path.join(prefix, "bin"), "/usr/bin")
        with open(os.path.join(root, "usr", unit)) as f:
            check(f.read() == expected, "the packaged %s differs from an install into /usr" % unit)
    system = os.path.join(root, "usr", "lib", "systemd", "system")
    for name in os.listdir("/usr/lib/systemd/system"):
        source = os.path.join("/usr/lib/systemd/system", name)
        if name.endswith(".target") and not os.path.exists(os.path.join(system, name)):
            shutil.copy(source, system)
    test.must(["systemd-analyze", "--root=" + root, "verify", "usr/lib/systemd/system/zentu-backend.service"],
              env={"MANPATH": os.path.join(root, "usr", "share", "man")})


def unit_command(path, root, variables, specifiers):
    """ExecStart of the unit file at `path` expanded as systemd does it:
    %X specifiers, ${VAR} as one word, $VAR split into words (none when
    empty); the program is taken from the unpacked `root`."""
    with open(path) as f:
        line = next(l for l in f.read().splitlines() if l.startswith("ExecStart="))
    words = []
    for word in line[len("ExecStart="):].split():
        for key, value in specifiers.items():
            word = word.replace(key, value)
        if re.fullmatch(r"\$[A-Z_]+", word):
            words += variables.get(word[1:], "").split()
        else:
            words.append(re.sub(r"\$\{([A-Z_]+)\}", lambda m: variables[m.group(1)], word))
    words[0] = root + words[0]
    return words


def run_units(test, root):
    """The packaged units' own command lines, run from the unpacked root: the
    back end with its state folder and the request log on standard error,
    the host with the settings its environment file would give and its log
    on standard error; one pushed task ends done; both stop on SIGTERM."""
    state = test.box.path("state")
    os.makedirs(state, mode=0o700)
    data = os.path.join(state, "zentu-backend")
    backend_command = unit_command(os.path.join(root, "usr/lib/systemd/system/zentu-backend.service"), root,
                                   {"ZENTU_BACKEND_OPTIONS": "--api-port 0 --storage-port 0"}, {"%S": state})
    check(backend_command[1:] == ["serve", "--data", data, "--log", "-", "--api-port", "0", "--storage-port", "0"],
          "the back end's unit runs %s" % backend_command)
    processes = []

    def start(name, command, env=None):
        out = open(test.box.path(name + ".err"), "wb")
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=out,
                                   env=process_environment(dict(env or {}, LD_LIBRARY_PATH="")))
        processes.append(process)
        return test.box.path(name + ".err")

    def text(path):
        with open(path, errors="replace") as f:
            return f.read()

    try:
        backend_err = start("backend", backend_command)
        endpoints = os.path.join(data, "endpoints.json")
        wait_until(lambda: os.path.exists(endpoints) and os.path.getsize(endpoints) > 0, 20, "endpoints.json")
        uid = "777002"
        host_command = unit_command(os.path.join(root, "usr/lib/systemd/user/zentu.service"), root,
                                    {"ZENTU_UID": uid, "ZENTU_OPTIONS": "--backend " + endpoints}, {})
        home = test.box.path("unit-home")
        host_err = start("host", host_command, {"ZENTU_HOME": home, "TMPDIR": test.box.tmp})
        wait_until(lambda: "service connection connected, appId=[10558]" in text(host_err), 20, "the host to connect")
        test.box.write(os.path.join(home, "log", "client1.log"), "from the unit\n")
        admin = os.path.join(root, "usr/bin/zentu-backend")
        test.must([admin, "task", "add", "--data", data, "--uid", uid, "--push", "--file",
                   '[{"type":"log","file":{"client[latest_1]":""}}]'])

        def done():
            tasks = json.loads(test.must([admin, "tasks", "--data", data, "--json"]))["items"]  # newest first
            return tasks and tasks[0]["state"] != "pending" and tasks[0]
        task = wait_until(done, 40, "the task to end", interval=0.2)
        check(task["state"] == "done", "the task ended %s" % task)
        check(" storage PUT /" in text(backend_err), "no request lines on the back end's standard error")
        check(not os.path.exists(os.path.join(home, "log", "zentu.log")), "the host's unit wrote zentu.log")
        for process in reversed(processes):
            process.send_signal(signal.SIGTERM)
            check(process.wait(15) == 0, "%s exited with %d after SIGTERM" % (process.args[0], process.returncode))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


def field(test, deb, name):
    return test.must(["dpkg-deb", "-f", deb, name]).strip()


def case_packages(test):
    """The Debian packages: one each for the back end, the client and the
    framework's development files, dependencies from shlibdeps, the files
    under /usr, the back end's maintainer scripts; apt accepts them on this
    system; installed by dpkg into a scratch root, the units' own command
    lines run a whole task from there; a purge removes every file."""
    debs = build_packages(test)
    for package, deb in debs.items():
        check(field(test, deb, "Package") == package, "%s names another package" % deb)
        check(field(test, deb, "Version") == test.version, "%s has another version" % deb)
        listing = test.must(["dpkg-deb", "-c", deb])
        files = set(without_build_type(re.sub(r"^\./(usr/)?", "", line.split()[-1])
                                       for line in listing.splitlines() if line.startswith("-")))
        check(files == PACKAGES[package], "%s holds %s, expected %s" % (package, sorted(files),
                                                                      sorted(PACKAGES[package])))
    for package, libraries in (("zentu", ("libc6", "libstdc++6", "libqt6core6", "libcurl4")),
                               ("zentu-backend", ("libc6", "libstdc++6", "libsqlite3-0", "libssl3"))):
        depends = field(test, debs[package], "Depends")
        for library in libraries:
            check(re.search(r"(^|, )%s( |,|$)" % re.escape(library), depends),
                  "%s does not depend on %s: %s" % (package, library, depends))
    scripts = test.must(["dpkg-deb", "-I", debs["zentu-backend"]])
    for script in ("postinst", "prerm", "postrm"):
        check(re.search(r"^\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script, scripts, re.M),
              "zentu-backend has no executable %s:\n%s" % (script, scripts))
    check("zentu (= %s)" % test.version in field(test, debs["zentu-dev"], "Depends"),
          "zentu-dev does not depend on its libraries")
    # apt resolves what they need from this system's archive (simulated: the
    # machine is shared, nothing is installed into it).
    out = test.must(["apt-get", "install", "--simulate", "--no-download"] + ["./" + os.path.basename(d) for d in debs.values()],
                    cwd=os.path.dirname(debs["zentu"]))
    for package in PACKAGES:
        check(re.search(r"^Inst %s " % re.escape(package), out, re.M), "apt would not install %s:\n%s" % (package, out))
    root = test.box.path("root")
    dpkg_install(test, root, debs)
    usr = os.path.join(root, "usr")
    check_runs_alone(test, usr, test.build)
    check_packaged_units(test, root)
    tools = Tools(usr)
    check_versions(test, tools)
    run_units(test, root)
    # Removal runs the maintainer scripts again and leaves none of the files.
    test.must(["dpkg", "--root=" + root, "--log=/dev/null", "--purge"] + sorted(PACKAGES))
    left = [f for f in installed_files(usr) if not f.startswith("lib/systemd/system/") or
            f.endswith("zentu-backend.service")]
    check(left == [], "purged packages left %s" % left)


def hand_run_steps(path):
    """The indented shell block of `path` that starts with the source-tree
    comment, without its indentation."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = lines.index("    # from the top of the source tree, after `make build`")
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


def case_readme(test):
    """The hand-run steps of README.md and zentuhost/README.md, run as
    written from the top of the source tree (only their scratch folder and
    the build folder are this test's own)."""
    for readme in ("README.md", "zentuhost/README.md"):
        steps = hand_run_steps(os.path.join(test.source, readme))
        scratch = test.box.path("zdemo-" + readme.replace("/", "-"))
        script = steps.replace("/tmp/zdemo", scratch).replace("$PWD/build/default", test.build)
        status, out = test.run(["bash", "-c", script], cwd=test.source, timeout=120)
        check(status == 0, "the steps of %s exited with %d:\n%s" % (readme, status, out[-3000:]))
        for text in ("client1.log", '"status":0', "zentu: stopped", "zentu-backend stopped (signal 15)"):
            check(text in out, "the steps of %s did not show %r:\n%s" % (readme, text, out[-3000:]))
        check(os.path.isfile(os.path.join(scratch, "archive.zip")), "%s: no archive.zip" % readme)


CASES = {"layout": case_layout, "readme": case_readme, "units": case_units, "component": case_component, "packages": case_packages}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cxx-flags", default="")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    return run_case("install", args.case, lambda box: CASES[args.case](Test(args, box)), keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
