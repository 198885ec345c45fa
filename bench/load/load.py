#!/usr/bin/env python3
"""Load benchmark of the back end: N simulated clients on loopback that long-poll
the push channel, are pushed to in waves, and a few that upload, while one
client keeps making ordinary log API requests.

Prints errors, pushes seen, wake latency (p50/p99/max, from the commit of a
wave's pushes to the kernel's receive time of each answer), the other
requests' latency (from the send to the kernel's receive time of the answer,
and as the prober's process saw it), upload throughput, the back end's RSS
and threads and the memory per waiting poll, then the goals and whether they
are met. Bounded in clients, waves and time; every address is a loopback one.

Started by bench/load/run.sh, which starts the back end (one process with its
default options) unless --api/--storage/--data name running ones.
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import multiprocessing
import os
import resource
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse

APP_ID = 10558
CONNECTIONS_PER_ADDRESS = 200  # below the back end's default cap of 256
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def make_ticket(key, uid, ttl=300):
    message = "%s.%d" % (uid, int(time.time()) + ttl)
    return message + "." + hmac.new(key, message.encode(), hashlib.sha256).hexdigest()


def split_host(hostport):
    host, _, port = hostport.rpartition(":")
    return host.strip("[]"), int(port)


def require_loopback(host):
    if not (host.startswith("127.") or host in ("::1", "localhost")):
        sys.exit("load.py: loopback addresses only, not " + host)


def source_address(index):
    # Clients spread over 127.0.0.2 ... so the per-address cap holds.
    return "127.0.%d.%d" % (index // CONNECTIONS_PER_ADDRESS // 250, 2 + index // CONNECTIONS_PER_ADDRESS % 250)


def parse_response(buffer):
    """(status, headers, body, rest) of one whole HTTP answer, or None."""
    head_end = buffer.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    lines = buffer[:head_end].decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if len(buffer) < head_end + 4 + length:
        return None
    body = buffer[head_end + 4:head_end + 4 + length]
    return status, headers, body, buffer[head_end + 4 + length:]


class Poller:
    """One client's long poll on a kept-alive connection, driven by readiness
    callbacks; answers are timed by the kernel's receive stamp."""

    def __init__(self, loop, api, ticket, index, results):
        self.loop, self.api, self.ticket, self.index, self.results = loop, api, ticket, index, results
        self.since = 0
        self.buffer = b""
        self.first_stamp = None
        self.sock = None

    def start(self):
        host, port = self.api
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((source_address(self.index), 0))
        self.sock.setblocking(False)
        try:
            self.sock.connect((host, port))
        except BlockingIOError:
            pass
        self.loop.add_writer(self.sock, self.connected)

    def connected(self):
        self.loop.remove_writer(self.sock)
        if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.fail("connect")
            return
        self.loop.add_reader(self.sock, self.readable)
        self.send_poll()
        self.results["connected"] += 1

    def send_poll(self):
        request = ("GET /1.0/push/poll?appId=%d&since=%d&wait=30 HTTP/1.1\r\nHost: load\r\n"
                   "Authorization: %s\r\n\r\n" % (APP_ID, self.since, self.ticket))
        try:
            self.sock.send(request.encode())
        except OSError:
            self.fail("send")

    def fail(self, what):
        self.results["errors"] += 1
        self.results["error_kinds"][what] = self.results["error_kinds"].get(what, 0) + 1
        if self.sock:
            try:
                self.loop.remove_reader(self.sock)
            except Exception:
                pass
            self.sock.close()
            self.sock = None

    def readable(self):
        try:
            data, ancillary, _, _ = self.sock.recvmsg(65536, 64)
        except BlockingIOError:
            return
        except OSError:
            self.fail("recv")
            return
        if not data:
            self.fail("closed")
            return
        if self.first_stamp is None:
            self.first_stamp = time.time()
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanos = struct.unpack("qq", payload[:16])
                    self.first_stamp = seconds + nanos / 1e9
        self.buffer += data
        answer = parse_response(self.buffer)
        if answer is None:
            return
        status, _, body, self.buffer = answer
        stamp, self.first_stamp = self.first_stamp, None
        if status != 200:
            self.results["errors"] += 1
            kind = "status %d" % status
            self.results["error_kinds"][kind] = self.results["error_kinds"].get(kind, 0) + 1
        else:
            doc = json.loads(body)
            for message in doc["messages"]:
                self.results["seen"].setdefault(message["seq"], []).append((self.index, stamp))
            self.since = doc["last"]
        self.send_poll()


def die_with_parent():
    """The kernel ends this process when the benchmark's ends, however."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except OSError:
        pass


def poller_process(args, key, first, count, queue, control):
    """Runs `count` pollers from index `first` until told to stop."""
    die_with_parent()
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    parent = os.getppid()
    loop = asyncio.new_event_loop()
    results = {"connected": 0, "errors": 0, "error_kinds": {}, "seen": {}}
    # With several back-end processes, the pollers are spread over them.
    apis = [split_host(urllib.parse.urlparse(url).netloc) for url in args.api]
    pollers = [Poller(loop, apis[i % len(apis)], make_ticket(key, str(100000 + i)), i, results)
               for i in range(first, first + count)]

    async def run():
        for n, poller in enumerate(pollers):
            poller.start()
            if n % 200 == 199:
                await asyncio.sleep(0.01)
        while True:
            await asyncio.sleep(0.05)
            seen = {seq: len(stamps) for seq, stamps in results["seen"].items()}
            queue.put(("progress", first, results["connected"], results["errors"], seen))
            if control.is_set() or os.getppid() != parent:
                break

    loop.run_until_complete(run())
    queue.put(("done", first, results))


def floor_server(port_out, commands, stamps):
    """The floor: a minimal epoll loop that holds every poll and, told to,
    writes the same kind of answer to all of them at once. Sends its port,
    then for each "wave N" command the time it began writing."""
    import select
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.setblocking(False)
    port_out.send(listener.getsockname()[1])
    epoll = select.epoll()
    epoll.register(listener.fileno(), select.EPOLLIN)
    epoll.register(commands.fileno(), select.EPOLLIN)
    held, pending = {}, {}
    while True:
        for fd, _ in epoll.poll(1):
            if fd == listener.fileno():
                while True:
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    held[conn.fileno()] = conn
                    pending[conn.fileno()] = b""
                    epoll.register(conn.fileno(), select.EPOLLIN)
            elif fd == commands.fileno():
                command = commands.recv()
                if command == "stop":
                    return
                wave = int(command.split()[1])
                body = ('{"last":%d,"messages":[{"seq":%d,"data":"{\\"type\\":\\"load\\",\\"wave\\":%d}"}]}'
                        % (wave, wave, wave)).encode()
                answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
                started = time.time()
                for conn in list(held.values()):
                    try:
                        conn.send(answer)
                    except OSError:
                        pass
                stamps.send(started)
            else:
                conn = held.get(fd)
                try:
                    data = conn.recv(65536)
                except (BlockingIOError, AttributeError):
                    continue
                if not data:
                    epoll.unregister(fd)
                    held.pop(fd).close()


def reports_drain(queue, progress, finished):
    """A function that takes the client processes' reports off `queue` for up
    to `wait` seconds: each process's progress into `progress`, its result
    once it ended into `finished`."""
    def drain(wait=0.05):
        end = time.time() + wait
        while time.time() < end:
            try:
                item = queue.get(timeout=max(0.001, end - time.time()))
            except Exception:
                return
            if item[0] == "progress":
                progress[item[1]] = item[2:]
            else:
                finished[item[1]] = item[2]
    return drain


def stop_clients(control, children, finished, drain, deadline):
    """Tells the client processes to end, takes their results (up to 30 s past
    the run's deadline) and kills any that did not end."""
    control.set()
    while len(finished) < len(children) and time.time() < deadline + 30:
        drain(0.2)
    for child in children:
        child.join(10)
        if child.is_alive():
            child.kill()
            child.join(5)


def floor_run(args, key):
    """Wake latency of the floor: the pollers of a run against the minimal
    epoll loop, the same waves; the p99 of each wave's answers, median."""
    parent_port, child_port = multiprocessing.Pipe()
    parent_commands, child_commands = multiprocessing.Pipe()
    parent_stamps, child_stamps = multiprocessing.Pipe()
    server = multiprocessing.Process(target=floor_server, args=(child_port, child_commands, child_stamps), daemon=True)
    server.start()
    port = parent_port.recv()
    floor_args = argparse.Namespace(**vars(args))
    floor_args.api = ["http://127.0.0.1:%d" % port]
    n = args.pollers
    per = (n + args.processes - 1) // args.processes
    queue = multiprocessing.Queue()
    control = multiprocessing.Event()
    children = [multiprocessing.Process(target=poller_process, args=(floor_args, key, first, min(per, n - first), queue,
                                                                     control), daemon=True)
                for first in range(0, n, per)]
    for child in children:
        child.start()
    progress, finished = {}, {}
    deadline = time.time() + args.max_seconds
    drain = reports_drain(queue, progress, finished)

    while time.time() < deadline and sum(p[0] + p[1] for p in progress.values()) < n:
        drain()
    time.sleep(2)
    triggered = {}
    for wave in range(1, args.waves + 1):
        parent_commands.send("wave %d" % wave)
        triggered[wave] = parent_stamps.recv()
        while time.time() < deadline and sum(p[2].get(wave, 0) for p in progress.values()) < n:
            drain()
        time.sleep(1)
    stop_clients(control, children, finished, drain, deadline)
    parent_commands.send("stop")
    server.join(10)
    if server.is_alive():
        server.kill()
    p99s = []
    for wave, started in triggered.items():
        wakes = [stamp - started for result in finished.values() for _, stamp in result["seen"].get(wave, [])]
        p99s.append(percentile(wakes, 0.99) * 1000)
    return statistics.median(p99s) if p99s else float("nan")


def usable_cores():
    """The cores this benchmark may run on (a taskset narrows them)."""
    return len(os.sched_getaffinity(0))


def busy_workers():
    """Half the usable cores, rounded up."""
    return (usable_cores() + 1) // 2


def busy_cores(args):
    """stress-ng on half the cores for one run (bounded), or None."""
    if not args.busy:
        return None
    workers = busy_workers()
    return subprocess.Popen(["stress-ng", "--cpu", str(workers), "--timeout", "%ds" % (args.max_seconds + 30),
                             "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def push_wave(data_dir, uids, wave, chunk=100):
    """Stores one message for each user, `chunk` users per transaction (the
    admin command stores one per transaction; a long one would hold the
    database's write lock against the back end); returns each user's
    commit time."""
    db = sqlite3.connect(os.path.join(data_dir, "backend.db"), timeout=30)
    committed = {}
    for start in range(0, len(uids), chunk):
        with db:
            for uid in uids[start:start + chunk]:
                seq = db.execute(
                    "INSERT INTO push_counters(uid, app_id, last_seq) VALUES(?, ?, 1) ON CONFLICT(uid, app_id) "
                    "DO UPDATE SET last_seq = push_counters.last_seq + 1 RETURNING last_seq",
                    (uid, APP_ID)).fetchone()[0]
                db.execute("INSERT INTO push(uid, app_id, seq, data, created_at) VALUES(?, ?, ?, ?, ?)",
                           (uid, APP_ID, seq, '{"type":"load","wave":%d}' % wave, int(time.time())))
        now = time.time()
        for uid in uids[start:start + chunk]:
            committed[uid] = now
    db.close()
    return committed


REQUEST_TIMEOUT = 30  # seconds; a request that gets no answer in time is an error


async def http_request(reader, writer, method, target, headers, body=b""):
    return await asyncio.wait_for(http_exchange(reader, writer, method, target, headers, body), REQUEST_TIMEOUT)


async def http_exchange(reader, writer, method, target, headers, body):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: load"]
    lines += ["%s: %s" % kv for kv in headers.items()]
    lines.append("Content-Length: %d" % len(body))
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    await writer.drain()
    buffer = b""
    while True:
        answer = parse_response(buffer)
        if answer is not None:
            return answer[0], answer[2]
        chunk = await reader.read(65536)
        if not chunk:
            raise ConnectionError("closed")
        buffer += chunk


def stamped_exchange(sock, request):
    """Sends one request and reads its whole answer on a blocking socket.
    Returns (status, sent, received): the wall clock just before the send and
    the kernel's receive stamp of the answer's last segment, so the time is
    the back end's and the wire's, not this process's wait for a core."""
    sent = time.time()
    sock.sendall(request)
    buffer, received = b"", None
    while True:
        data, ancillary, _, _ = sock.recvmsg(65536, 64)
        if not data:
            raise ConnectionError("closed")
        received = time.time()
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanos = struct.unpack("qq", payload[:16])
                received = seconds + nanos / 1e9
        buffer += data
        answer = parse_response(buffer)
        if answer is not None:
            return answer[0], sent, received


def prober_connect(host, port):
    sock = socket.create_connection((host, port), REQUEST_TIMEOUT, source_address=("127.0.0.1", 0))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def prober_process(args, key, results, stop_event):
    """Ordinary log API requests, one at a time every 20 ms, all along, in a
    process of its own: in the benchmark's process it would share the
    interpreter with the uploaders (random bytes, SHA-256) and the thread
    writing the push waves. Each request is timed twice: on the wire (the
    send to the kernel's receive stamp of the answer) and as this process saw
    it (including its own waits for a core beside stress-ng and the pollers)."""
    die_with_parent()
    wire, seen, errors = [], [], []
    host, port = split_host(urllib.parse.urlparse(args.api[0]).netloc)
    target = "/1.0/check/isReportNew?data=" + urllib.parse.quote('{"uid":"99"}')
    sock = None
    request = ("GET %s HTTP/1.1\r\nHost: load\r\nAuthorization: %s\r\nContent-Length: 0\r\n\r\n"
               % (target, make_ticket(key, "99"))).encode()
    while not stop_event.is_set():
        try:
            if sock is None:
                sock = prober_connect(host, port)
            started = time.perf_counter()
            status, sent, received = stamped_exchange(sock, request)
            seen.append(time.perf_counter() - started)
            wire.append(received - sent)
            if status != 200:
                errors.append("probe status %d" % status)
        except Exception as e:  # reconnect and go on
            errors.append("probe " + (str(e) or type(e).__name__))
            if sock is not None:
                sock.close()
                sock = None
            time.sleep(1)
            continue
        time.sleep(0.02)
    if sock is not None:
        sock.close()
    results.send((wire, seen, errors))


async def uploader(args, key, index, stats, errors, done):
    api_host, api_port = split_host(urllib.parse.urlparse(args.api[0]).netloc)
    host, port = split_host(args.storage[index % len(args.storage)])
    name = "load%d.7z" % index
    uid = str(90000 + index)
    part = 2 * 1024 * 1024
    payload = os.urandom(args.upload_mib * 1024 * 1024)
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(api_host, api_port, local_addr=("127.0.0.1", 0)), REQUEST_TIMEOUT)
        data = urllib.parse.quote(json.dumps({"fileName": name}))
        status, body = await http_request(reader, writer, "GET", "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
            data, urllib.parse.quote(make_ticket(key, uid))), {"Authorization": make_ticket(key, uid)})
        writer.close()
        token = json.loads(body)["data"]["token"]["token"]
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, local_addr=("127.0.0.1", 0)), REQUEST_TIMEOUT)
        started = time.perf_counter()
        status, body = await http_request(reader, writer, "POST", "/%s?uploads" % name, {"Authorization": token})
        upload_id = json.loads(body)["uploadid"]
        count = 0
        for offset in range(0, len(payload), part):
            status, body = await http_request(reader, writer, "PUT", "/%s?partnumber=%d&uploadid=%s" % (
                name, count, upload_id), {"Authorization": token}, payload[offset:offset + part])
            if status != 200:
                raise RuntimeError("part status %d" % status)
            count += 1
        status, body = await http_request(reader, writer, "POST", "/%s?uploadid=%s" % (name, upload_id),
                                          {"Authorization": token}, b'{"partcount":%d}' % count)
        if status != 200:
            raise RuntimeError("complete status %d" % status)
        finished = time.perf_counter()
        stats.append((len(payload), finished - started))
        # What the store must hold afterwards, checked outside (run3.sh).
        done.append((name, len(payload), hashlib.sha256(payload).hexdigest(), started, finished))
        writer.close()
    except Exception as e:
        errors.append("upload %s" % (str(e) or type(e).__name__))


def proc_status(pids):
    """RSS and threads of the back-end processes together."""
    rss, threads = 0, 0
    for pid in pids:
        one_rss, one_threads = one_proc_status(pid)
        rss, threads = rss + one_rss, threads + one_threads
    return rss, threads


def open_descriptors(pids):
    return sum(len(os.listdir("/proc/%d/fd" % pid)) for pid in pids)


def one_proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


def one_run(args, key, run_number):
    n = args.pollers
    per = (n + args.processes - 1) // args.processes
    queue = multiprocessing.Queue()
    control = multiprocessing.Event()
    descriptors_before = open_descriptors(args.pid)
    children = []
    for first in range(0, n, per):
        child = multiprocessing.Process(target=poller_process, args=(args, key, first, min(per, n - first), queue,
                                                                     control), daemon=True)
        child.start()
        children.append(child)
    progress, finished = {}, {}
    deadline = time.time() + args.max_seconds
    drain = reports_drain(queue, progress, finished)
    while time.time() < deadline:
        drain()
        if sum(p[0] for p in progress.values()) + sum(p[1] for p in progress.values()) >= n:
            break
    time.sleep(2)  # every poll has reached the back end and waits
    drain()
    rss_waiting, threads_waiting = proc_status(args.pid)

    async def measured():
        latencies, seen_latencies, errors, uploads, done = [], [], [], [], []
        probe_results, probe_end = multiprocessing.Pipe(duplex=False)
        probe_stop = multiprocessing.Event()
        probe = multiprocessing.Process(target=prober_process, args=(args, key, probe_end, probe_stop), daemon=True)
        probe.start()
        await asyncio.sleep(1)
        ups = [asyncio.ensure_future(uploader(args, key, i + 100 * run_number, uploads, errors, done))
               for i in range(args.uploaders)]
        pushed = {}
        uids = [str(100000 + i) for i in range(n)]
        for wave in range(1, args.waves + 1):
            # Each run ends with one more push (see below): the numbers go on.
            seq = run_number * (args.waves + 1) + wave
            pushed[seq] = await asyncio.get_running_loop().run_in_executor(None, push_wave, args.data, uids, wave)
            while time.time() < deadline:
                await asyncio.get_running_loop().run_in_executor(None, drain, 0.05)
                if sum(p[2].get(seq, 0) for p in progress.values()) >= n:
                    break
            await asyncio.sleep(1)
        try:
            await asyncio.wait_for(asyncio.gather(*ups), max(1, deadline - time.time()))
        except asyncio.TimeoutError:
            errors.append("uploads not done within the run's bound")
        probe_stop.set()
        # Its last request may wait for its full time-out.
        if await asyncio.get_running_loop().run_in_executor(None, probe_results.poll, REQUEST_TIMEOUT + 5):
            probe_wire, probe_seen, probe_errors = probe_results.recv()
            latencies += probe_wire
            seen_latencies += probe_seen
            errors += probe_errors
        else:
            errors.append("probe not done")
        probe.join(5)
        if probe.is_alive():
            probe.kill()
        return latencies, seen_latencies, errors, uploads, pushed, done

    latencies, seen_latencies, errors, uploads, pushed, done = asyncio.run(measured())
    # After the waves every poller waits again (each re-polled at once).
    rss_after, threads_after = proc_status(args.pid)
    stop_clients(control, children, finished, drain, deadline)
    # The polls the stopped clients left waiting hold their places until
    # answered or seen hung up: one more push answers them all.
    push_wave(args.data, [str(100000 + i) for i in range(n)], 0)
    # RSS with none waiting, in the same run, once the connections are gone.
    settle = time.time() + 15
    while open_descriptors(args.pid) > descriptors_before + 16 and time.time() < settle:
        time.sleep(0.2)
    time.sleep(1)
    rss_none, _ = proc_status(args.pid)
    wakes, seen, client_errors, kinds = [], 0, 0, {}
    if len(finished) < len(children):
        client_errors += 1
        kinds["client process lost"] = len(children) - len(finished)
    for result in finished.values():
        client_errors += result["errors"]
        for kind, count in result["error_kinds"].items():
            kinds[kind] = kinds.get(kind, 0) + count
        for seq, stamps in result["seen"].items():
            if seq in pushed:
                seen += len(stamps)
                wakes += [stamp - pushed[seq][str(100000 + index)] for index, stamp in stamps]
    total_bytes = sum(b for b, _ in uploads)
    # Wall time of the uploads together: the first one's start to the last one's end.
    uploads_wall = max((d[4] for d in done), default=0) - min((d[3] for d in done), default=0)
    upload_seconds = max((s for _, s in uploads), default=0)
    return {
        "errors": client_errors + len(errors),
        "error_kinds": dict(kinds, **{e: errors.count(e) for e in set(errors)}),
        "seen": seen,
        "expected": n * args.waves,
        "wake_p50": percentile(wakes, 0.5) * 1000,
        "wake_p99": percentile(wakes, 0.99) * 1000,
        "wake_max": max(wakes, default=float("nan")) * 1000,
        "other_p50": percentile(latencies, 0.5) * 1000,
        "other_p99": percentile(latencies, 0.99) * 1000,
        "other_max": max(latencies, default=float("nan")) * 1000,
        "other_count": len(latencies),
        # The same requests as the prober's process saw them, its waits for a core included.
        "other_seen_p99": percentile(seen_latencies, 0.99) * 1000,
        "uploads": len(done),
        # The waves' commits, first to last, beside the uploads' time: they overlap.
        "push_span": max(max(t.values()) - min(t.values()) for t in pushed.values()) if pushed else 0,
        "uploads_wall": uploads_wall,
        "uploaded": [d[:3] for d in done],
        "upload_mibs": total_bytes / 1048576 / upload_seconds if upload_seconds else float("nan"),
        "rss_mib": rss_waiting / 1048576,
        "rss_after_mib": rss_after / 1048576,
        "rss_none_mib": rss_none / 1048576,
        "threads": threads_waiting,
        # RSS of every poll waiting after the waves minus that of none waiting, both in this run.
        "per_poll_kib": (rss_after - rss_none) / 1024 / n,
    }


def fleet_goals(args, runs):
    """The goals of many processes on one database and one store: every push
    seen and every upload complete decide the exit status; the wake p99 is
    a goal printed with its outcome; the other requests' p99 is printed."""
    wake_goal = args.wake_goal or 300
    worst_p99 = max(r["wake_p99"] for r in runs)
    print("%d clients over %d back-end processes, %d push wave(s), %d uploads of %d MiB at once, %d run(s):" % (
        args.pollers, len(args.api), args.waves, args.uploaders, args.upload_mib, len(runs)))
    for r, result in enumerate(runs):
        print("  run %d: pushes seen %d/%d; wake p50/p99/max %.0f/%.0f/%.0f ms; uploads complete %d/%d in %.1f s "
              "(a push wave's commits took %.1f s); other requests p99 %.1f ms (%d); errors %d" % (
                  r + 1, result["seen"], result["expected"], result["wake_p50"], result["wake_p99"],
                  result["wake_max"], result["uploads"], args.uploaders, result["uploads_wall"], result["push_span"],
                  result["other_p99"], result["other_count"], result["errors"]))
    required = [
        ("zero errors", all(r["errors"] == 0 for r in runs)),
        ("every client sees every push", all(r["seen"] == r["expected"] for r in runs)),
        ("every upload completes", all(r["uploads"] == args.uploaders for r in runs)),
    ]
    for text, met in required:
        print("  goal: %s: %s" % (text, "met" if met else "NOT met"))
    print("  goal: wake p99 <= %d ms (worst run %.0f ms): %s" % (
        wake_goal, worst_p99, "met" if worst_p99 <= wake_goal else "not met"), flush=True)
    return 0 if all(met for _, met in required) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--api", action="append", required=True, help="log API base URL (repeat for more processes)")
    parser.add_argument("--storage", action="append", required=True, help="storage HOST:PORT (repeatable)")
    parser.add_argument("--data", required=True, help="the back end's data folder (secret, SQLite database)")
    parser.add_argument("--pid", type=int, action="append", required=True,
                        help="a back-end process id (RSS, threads; repeat for more processes)")
    parser.add_argument("--db", help="the back ends' PostgreSQL database, where the pushes go (default: the "
                                     "SQLite database in --data)")
    parser.add_argument("--pollers", "--clients", type=int, default=10000,
                        help="online clients, each holding one long poll (spread over the --api addresses in turn)")
    parser.add_argument("--waves", type=int, default=3, help="pushes to every poller")
    parser.add_argument("--uploaders", type=int, default=8)
    parser.add_argument("--upload-mib", type=int, default=16)
    parser.add_argument("--processes", type=int, help="client processes the pollers are spread over (default: 4, "
                                                      "or one per 5,000 pollers)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--max-seconds", type=int, default=120, help="bound of one run")
    parser.add_argument("--busy", action="store_true", help="keep half the cores busy (stress-ng) during each run")
    parser.add_argument("--no-floor", action="store_true", help="skip the floor runs (one process cannot hold more "
                                                                 "pollers than its open-file limit)")
    parser.add_argument("--wake-goal", type=int, help="wake p99 goal in ms (default 100, 200 with --busy)")
    parser.add_argument("--fleet", action="store_true",
                        help="the goals of a fleet of processes: pushes seen, uploads complete, wake p99; exit "
                             "status 1 only for an error, a missed push or a failed upload")
    parser.add_argument("--upload-manifest", help="write NAME SIZE SHA256 of each complete upload to this file")
    args = parser.parse_args()
    if args.db:
        # Pushes to back ends on PostgreSQL go there (bench/load/pgpush.py).
        import pgpush
        pusher = pgpush.PgPusher(args.db)
        globals()["push_wave"] = lambda data_dir, uids, wave: pusher.wave(uids, wave)
    if not 1 <= args.pollers <= 40000 or not 1 <= args.waves <= 20 or not 1 <= args.runs <= 10:
        sys.exit("load.py: at most 40000 pollers, 20 waves, 10 runs")
    if args.processes is None:
        args.processes = max(4, (args.pollers + 4999) // 5000)
    # Each client process holds its share of the pollers' sockets.
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if (args.pollers + args.processes - 1) // args.processes + 256 > files:
        sys.exit("load.py: %d pollers in %d processes exceed the open-file limit of %d per process"
                 % (args.pollers, args.processes, files))
    for url in args.api:
        require_loopback(split_host(urllib.parse.urlparse(url).netloc)[0])
    for hostport in args.storage:
        require_loopback(split_host(hostport)[0])
    with open(os.path.join(args.data, "login-secret")) as f:
        key = bytes.fromhex(f.read().strip())

    runs = []
    floors = []
    for r in range(args.runs):
        stress = busy_cores(args)
        try:
            result = one_run(args, key, r)
            # The floor right after, on the same window and machine.
            if not args.no_floor:
                floors.append(floor_run(args, key))
        finally:
            if stress:
                stress.terminate()
                stress.wait(10)
        runs.append(result)
        print("run %d: errors %d %s, pushes seen %d/%d, wake p50/p99/max %.0f/%.0f/%.0f ms, other requests "
              "p50/p99/max %.1f/%.1f/%.1f ms on the wire (%d; p99 %.1f ms as the prober saw it), upload %.0f MiB/s, back end RSS %.0f MiB waiting, %.0f MiB "
              "after the waves, %.0f MiB with none waiting, threads %d, %.1f KiB per waiting poll" % (
                  r + 1, result["errors"], result["error_kinds"] or "", result["seen"], result["expected"],
                  result["wake_p50"], result["wake_p99"], result["wake_max"], result["other_p50"],
                  result["other_p99"], result["other_max"], result["other_count"], result["other_seen_p99"],
                  result["upload_mibs"],
                  result["rss_mib"], result["rss_after_mib"], result["rss_none_mib"], result["threads"],
                  result["per_poll_kib"]), flush=True)
        print("run %d: uploads complete %d/%d in %.1f s" % (r + 1, result["uploads"], args.uploaders,
                                                             result["uploads_wall"]), flush=True)
        if args.upload_manifest:
            with open(args.upload_manifest, "a") as f:
                for name, size, digest in result["uploaded"]:
                    f.write("%s %d %s\n" % (name, size, digest))
    if args.fleet:
        return fleet_goals(args, runs)

    def median(key):
        return statistics.median(r[key] for r in runs)

    print("median of %d runs, %d pollers, %d waves, %d uploaders of %d MiB:" % (
        len(runs), args.pollers, args.waves, args.uploaders, args.upload_mib))
    print("  wake p50/p99/max %.0f/%.0f/%.0f ms; other requests p99 %.1f ms on the wire (%.1f ms as the "
          "prober saw it), max %.1f ms; upload %.0f MiB/s; "
          "RSS %.0f MiB; threads %d; %.1f KiB per waiting poll" % (
              median("wake_p50"), median("wake_p99"), median("wake_max"), median("other_p99"),
              median("other_seen_p99"), median("other_max"), median("upload_mibs"), median("rss_mib"), median("threads"),
              median("per_poll_kib")))
    condition = "with stress-ng on %d of %d cores" % (busy_workers(), usable_cores()) \
        if args.busy else "quiet (no load of the benchmark's own)"
    wake_goal = args.wake_goal or (200 if args.busy else 100)
    floor = statistics.median(floors) if floors else float("nan")
    print("  condition: %s; floor (a minimal epoll loop writing the same answers to the same pollers): wake p99 %.0f ms "
          "(median of %d runs)" % (condition, floor, len(floors)))
    growth = runs[-1]["rss_after_mib"] / runs[0]["rss_after_mib"] if runs[0]["rss_after_mib"] else float("nan")
    goals = [
        ("zero errors", all(r["errors"] == 0 for r in runs)),
        ("every poller sees every push", all(r["seen"] == r["expected"] for r in runs)),
        ("wake p99 <= %d ms %s (median %.0f ms, floor %.0f ms)" % (wake_goal, condition, median("wake_p99"), floor),
         median("wake_p99") <= wake_goal),
        ("other log API requests p99 <= 20 ms (median %.1f ms)" % median("other_p99"), median("other_p99") <= 20),
        ("<= 8 KiB per waiting poll after the waves (median %.1f KiB)" % median("per_poll_kib"),
         median("per_poll_kib") <= 8),
        ("RSS after the last run <= 1.1x after the first (%.0f -> %.0f MiB, %.2fx)" % (
            runs[0]["rss_after_mib"], runs[-1]["rss_after_mib"], growth), growth <= 1.1),
    ]
    for text, met in goals:
        print("  goal: %s: %s" % (text, "met" if met else "NOT met"))
    return 0 if all(met for _, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
