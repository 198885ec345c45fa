"""A reverse proxy on 127.0.0.1 in front of the back end's log API that can
hold the answers to task-info requests back for a while (a slow path, a
proxy that buffers): the request reaches the back end at once, its answer
reaches the host late. Everything else passes at once, long polls included."""

import http.client
import http.server
import threading
import time

HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "content-length", "host", "proxy-connection"}


class HoldingProxy:
    def __init__(self, target_host, target_port):
        self.target = (target_host, target_port)
        self.lock = threading.Lock()
        self.to_hold = 0
        self.hold_seconds = 0.0
        self.held = threading.Event()  # a held request has reached the back end
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                upstream = http.client.HTTPConnection(*proxy.target, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
                upstream.request(self.command, self.path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
                hold = proxy.take_hold(self.path)
                if hold:
                    proxy.held.set()
                    time.sleep(hold)
                self.send_response(answer.status)
                for k, v in answer.getheaders():
                    if k.lower() not in HOP_HEADERS:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                upstream.close()

            def relay(self):
                try:
                    self.forward()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the host hung up (a long poll when it stops)

            do_GET = do_POST = do_PUT = do_DELETE = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def hold_next_listing(self, seconds):
        """The answer to the next task-info request reaches the host `seconds` late."""
        with self.lock:
            self.to_hold += 1
            self.hold_seconds = seconds
            self.held.clear()

    def take_hold(self, path):
        if not path.startswith("/1.0/check/isReportNew"):
            return 0
        with self.lock:
            if self.to_hold == 0:
                return 0
            self.to_hold -= 1
            return self.hold_seconds
