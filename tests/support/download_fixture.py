"""Hub-like file server for download tests, on 127.0.0.1 only.

Serves /files/<name> with HEAD and GET (Range "bytes=N-", "bytes=N-M"; 206 with
Content-Range; 416 past the end). Contents are deterministic: a 1 MiB block
drawn from a seeded generator (name and version), repeated. Per-file fault
switches are set through the control routes; every file request is logged.

Control routes (JSON):
  POST /_control/file      {"name": ..., "size": N, ...switches}  define or replace a file
  POST /_control/patch     {"name": ..., ...switches}              change some switches
  GET  /_control/log       list of {"method","path","range","if_range","status"}
  POST /_control/clear_log
  GET  /_control/sha256?name=...                                   digest of the contents

Switches: version (int, changes contents and ETag), etag (bool, default true),
gguf (bool: contents start with "GGUF"), bad_magic (bool: start with "GGUX"),
head_405, no_length, ignore_range (bool), range_404_next (int: the next k
ranged requests get 404), close_after / close_after_times (close the connection
after K body bytes, for the next n responses; -1 = always), stall_after /
stall_after_times (stop sending after K body bytes until the client gives up),
rate (bytes per second), redirect_to (URL: answer 302 to it, with a short
body as real servers send), force_status / force_status_times (answer every
request with that status, for the next n), range_cap (a 206 carries at most
this many bytes, as servers that cut long ranges do), hold (bool: requests
wait unanswered until it is switched off; GET /_control/held lists the
"<METHOD> <path>" of the requests waiting now).

With --tls CERT KEY it also serves the same files over TLS and runs a CONNECT
proxy that tunnels to 127.0.0.1 only; GET /_control/proxy_log lists the
targets it was asked for. Both listen on 127.0.0.1.

Prints "PORT <n>" (then " TLS <n> PROXY <n>" in TLS mode) on its first line of
output once it listens.
"""

import hashlib
import json
import os
import random
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

BLOCK = 1 << 20
FILES = {}
LOG = []
PROXY_LOG = []
HELD = []
LOCK = threading.RLock()
BLOCKS = {}


def block_for(name, version):
    key = (name, version)
    with LOCK:
        b = BLOCKS.get(key)
    if b is None:
        rnd = random.Random(f"{name}:{version}")
        b = bytes(rnd.getrandbits(8) for _ in range(4096)) * (BLOCK // 4096)
        with LOCK:
            BLOCKS[key] = b
    return b


def content_slice(spec, start, end):
    """Bytes [start, end) of the file."""
    block = block_for(spec["name"], spec.get("version", 0))
    out = bytearray()
    pos = start
    while pos < end:
        off = pos % BLOCK
        take = min(BLOCK - off, end - pos)
        out += block[off:off + take]
        pos += take
    head = b"GGUX" if spec.get("bad_magic") else b"GGUF" if spec.get("gguf") else None
    if head is not None and start < 4:
        for i in range(start, min(4, end)):
            out[i - start] = head[i]
    return bytes(out)


def etag_of(spec):
    return f'"v{spec.get("version", 0)}-{spec["size"]}"'


def take_fault(spec, key):
    """Returns the switch value when it applies to this response, counting it down."""
    value = spec.get(key)
    if value is None:
        return None
    times = spec.get(key + "_times", -1)
    if times == 0:
        return None
    if times > 0:
        spec[key + "_times"] = times - 1
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status):
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": self.path,
                "range": self.headers.get("Range"),
                "if_range": self.headers.get("If-Range"),
                "status": status,
            })

    def reply_json(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(length) or b"{}")
        route = urlparse(self.path).path
        with LOCK:
            if route == "/_control/file":
                FILES[data["name"]] = dict(data)
            elif route == "/_control/patch":
                FILES[data["name"]].update(data)
            elif route == "/_control/clear_log":
                LOG.clear()
            else:
                self.reply_json({"error": "no route"}, 404)
                return
        self.reply_json({"ok": True})

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/_control/log":
            with LOCK:
                self.reply_json(list(LOG))
            return
        if url.path == "/_control/proxy_log":
            with LOCK:
                self.reply_json(list(PROXY_LOG))
            return
        if url.path == "/_control/held":
            with LOCK:
                self.reply_json(list(HELD))
            return
        if url.path == "/_control/sha256":
            name = parse_qs(url.query)["name"][0]
            with LOCK:
                spec = dict(FILES[name])
            h = hashlib.sha256()
            for pos in range(0, spec["size"], BLOCK):
                h.update(content_slice(spec, pos, min(spec["size"], pos + BLOCK)))
            self.reply_json({"sha256": h.hexdigest()})
            return
        self.serve(head=False)

    def wait_while_held(self, name):
        waiting = f"{self.command} {self.path}"
        with LOCK:
            if not FILES.get(name, {}).get("hold"):
                return
            HELD.append(waiting)
        while True:
            time.sleep(0.02)
            with LOCK:
                if not FILES.get(name, {}).get("hold"):
                    HELD.remove(waiting)
                    return

    def serve(self, head):
        path = urlparse(self.path).path
        name = path[len("/files/"):] if path.startswith("/files/") else None
        self.wait_while_held(name)
        with LOCK:
            spec = FILES.get(name)
            if spec is None:
                self.record(404)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            ranged = self.headers.get("Range")
            if spec.get("redirect_to"):
                body = b"" if head else f"Found. Redirecting to {spec['redirect_to']}".encode()
                self.record(302)
                self.send_response(302)
                self.send_header("Location", spec["redirect_to"])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            forced = take_fault(spec, "force_status")
            if forced is not None:
                self.record(forced)
                self.send_response(forced)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if head and spec.get("head_405"):
                self.record(405)
                self.send_response(405)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if ranged and not head and spec.get("range_404_next", 0) > 0:
                spec["range_404_next"] -= 1
                self.record(404)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            close_after = None if head else take_fault(spec, "close_after")
            stall_after = None if head else take_fault(spec, "stall_after")
            spec = dict(spec)
        size = spec["size"]
        start, end, status = 0, size, 200
        if_range = self.headers.get("If-Range")
        use_range = ranged and not spec.get("ignore_range")
        if use_range and if_range is not None and if_range != etag_of(spec):
            use_range = False
        if use_range:
            first, _, last = ranged.replace("bytes=", "").partition("-")
            start = int(first)
            end = min(size, int(last) + 1) if last else size
            if spec.get("range_cap"):
                end = min(end, start + spec["range_cap"])
            if start >= size:
                self.record(416)
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.record(status)
        self.send_response(status)
        if spec.get("etag", True):
            self.send_header("ETag", etag_of(spec))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        if spec.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if head:
            return
        self.send_body(spec, start, end, close_after, stall_after)

    def send_body(self, spec, start, end, close_after, stall_after):
        rate = spec.get("rate")
        chunk = 16384 if rate else 262144
        sent = 0
        pos = start
        began = time.monotonic()
        try:
            while pos < end:
                take = min(chunk, end - pos)
                if close_after is not None and sent + take > close_after:
                    take = close_after - sent
                if stall_after is not None and sent + take > stall_after:
                    take = stall_after - sent
                if take > 0:
                    self.wfile.write(content_slice(spec, pos, pos + take))
                    self.wfile.flush()
                    pos += take
                    sent += take
                if close_after is not None and sent >= close_after:
                    self.close_connection = True
                    return
                if stall_after is not None and sent >= stall_after:
                    # Hold the connection open without sending; the client's
                    # idle time-out (or its cancel) ends it.
                    for _ in range(600):
                        time.sleep(0.1)
                    self.close_connection = True
                    return
                if rate:
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class ConnectProxy(socketserver.BaseRequestHandler):
    """Answers CONNECT to a loopback port with a tunnel, like an HTTPS proxy."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        method, target = head.split(b" ")[:2]
        host, _, port = target.decode().rpartition(":")
        if method != b"CONNECT" or host not in ("127.0.0.1", "localhost"):
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        with LOCK:
            PROXY_LOG.append(target.decode())
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 120)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class TlsServer(ThreadingHTTPServer):
    """The file server over TLS; the handshake runs on the request's thread."""

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that gives up mid-handshake is not an error here


def serve_in_background(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def exit_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ports = f"PORT {server.server_address[1]}"
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        tls_port = serve_in_background(TlsServer(sys.argv[2], sys.argv[3]))
        proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ConnectProxy)
        ports += f" TLS {tls_port} PROXY {serve_in_background(proxy)}"
    print(ports, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
