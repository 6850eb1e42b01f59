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
extra_length (int: a second, conflicting Content-Length header after the
true one), rate (bytes per second), redirect_to (URL: answer 302 to it, with a short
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

With --hub it is also a model Hub on two ports: the first ("official") and a
second one printed as " MIRROR <n>"; both serve the same repositories and log
every request with its port and query. Routes:
  GET /api/models                       list items: search (every word a case-
                                        insensitive substring of the id),
                                        filter=library:mlx, sort, direction, limit
  GET /api/models/{org}/{repo}          details with the 40-hex "sha"
  GET /api/models/{org}/{repo}/tree/{rev}?recursive=true   (404 when unknown;
                                        in pages of "page_size" entries when the
                                        repository sets it, each but the last
                                        with Link: <...&cursor=N>; rel="next")
  HEAD/GET /{org}/{repo}/resolve/{rev}/{path}   percent-decoded; weight files
                                        (.gguf, .safetensors) answer 302 to
                                        /cdn/{org}/{repo}/{path}
Repository files are files named "{org}/{repo}/{path}" for the switches above.
  POST /_control/repo {"id", "files": [{"path", "size"? , "source"?, "gguf"?}],
                       "sha"?, "library_name"?, "tags"?, "unlisted"?,
                       "page_size"?, "next_link"?}  define a repository
                                        ("source": serve that local file's
                                        bytes; "sha" replaces the revision, ""
                                        leaves it out; "unlisted": files served
                                        but left out of the tree; "next_link":
                                        "relative" names the next page by its
                                        path, "page_relative" relative to the
                                        page, "protocol_relative" as
                                        //127.0.0.1:<port>/..., "other_host" on
                                        the other port, "upstream" on
                                        https://hub.upstream.test, "loop" sends
                                        the last page back to the first)
  POST /_control/hub  {"status"?, "malformed"?, "no_id"?, "ignore_limit"?}
                                        faults of /api/models (null clears)
The built-in repositories are defined at start (see HUB_REPOS).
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
from urllib.parse import parse_qs, unquote, urlparse

BLOCK = 1 << 20
FILES = {}
LOG = []
PROXY_LOG = []
HELD = []
LOCK = threading.RLock()
BLOCKS = {}
REPOS = {}
LIST_ONLY = []
HUB = {}
HUB_PORTS = []

KIB = 1024
HUB_REPOS = [
    {"id": "org/multi-quant-GGUF", "tags": ["gguf", "text-generation"], "files": [
        {"path": "README.md", "size": 300},
        {"path": "model-Q5_K_M.gguf", "size": 96 * KIB, "gguf": True},
        {"path": "model-Q4_K_M.gguf", "size": 80 * KIB, "gguf": True},
        {"path": "model-Q8_0.gguf", "size": 128 * KIB, "gguf": True},
        {"path": "mmproj-model-Q4_K_M-f16.gguf", "size": 40 * KIB, "gguf": True},
        {"path": "imatrix-Q4_K_M-long.gguf", "size": 40 * KIB, "gguf": True},
    ]},
    {"id": "org/odd-name-GGUF", "tags": ["gguf"], "files": [
        {"path": "odd name #1 100%.gguf", "size": 48 * KIB, "gguf": True},
    ]},
    {"id": "org/split-GGUF", "tags": ["gguf"], "files": [
        {"path": "big-Q4_K_M-00001-of-00003.gguf", "size": 64 * KIB, "gguf": True},
        {"path": "big-Q4_K_M-00002-of-00003.gguf", "size": 64 * KIB, "gguf": True},
        {"path": "big-Q4_K_M-00003-of-00003.gguf", "size": 64 * KIB, "gguf": True},
        {"path": "big-Q8_0.gguf", "size": 72 * KIB, "gguf": True},
    ]},
    {"id": "org/split-missing-GGUF", "tags": ["gguf"], "files": [
        {"path": "big-Q4_K_M-00001-of-00003.gguf", "size": 64 * KIB, "gguf": True},
        {"path": "big-Q4_K_M-00002-of-00003.gguf", "size": 64 * KIB, "gguf": True},
    ]},
    {"id": "org/neither", "tags": [], "files": [
        {"path": "README.md", "size": 100},
        {"path": "weights.bin", "size": 1000},
    ]},
    {"id": "org/folder-GGUF", "tags": ["gguf"], "files": [
        {"path": "README.md", "size": 100},
        {"path": "Q4_K_M/model-Q4_K_M.gguf", "size": 40 * KIB, "gguf": True},
    ]},
]
HUB_LIST_ONLY = [
    {"id": "someone/Qwen2-7B-GGUF", "downloads": 9000, "likes": 5, "tags": ["gguf", "text-generation"],
     "pipeline_tag": "text-generation"},
    {"id": "mlx-community/Qwen2-0.5B-4bit", "downloads": 8000, "tags": ["mlx"], "library_name": "mlx"},
    {"id": "Qwen/Qwen2.5-0.5B-Instruct-GGUF", "downloads": 7000, "tags": ["gguf"]},
    {"id": "other/plain-model", "downloads": 6000, "tags": ["ggml"]},
]


def repo_sha(repo_id):
    with LOCK:
        given = REPOS.get(repo_id, {}).get("sha")
    return given if given is not None else hashlib.sha1(repo_id.encode()).hexdigest()


def define_repo(data):
    repo_id = data["id"]
    with LOCK:
        REPOS[repo_id] = dict(data)
        for f in data["files"] + data.get("unlisted", []):
            spec = {"name": f"{repo_id}/{f['path']}", "gguf": f.get("gguf", False)}
            if f.get("source"):
                spec["source"] = f["source"]
                spec["size"] = os.path.getsize(f["source"])
            else:
                spec["size"] = f["size"]
            FILES[spec["name"]] = spec


def list_item(repo):
    item = {k: v for k, v in repo.items() if k not in ("files", "sha", "unlisted", "page_size", "next_link")}
    item.setdefault("tags", [])
    item.setdefault("downloads", 1000)
    item.setdefault("likes", 1)
    return item


def hub_list(query):
    q = parse_qs(query)
    with LOCK:
        items = [list_item(r) for r in REPOS.values()] + [dict(i) for i in LIST_ONLY]
        faults = dict(HUB)
    for word in q.get("search", [""])[0].lower().split():
        items = [i for i in items if word in i["id"].lower()]
    if q.get("filter", [""])[0] == "library:mlx":
        items = [i for i in items if i.get("library_name") == "mlx"]
    if "sort" in q:
        key = q["sort"][0]
        items.sort(key=lambda i: i.get(key, 0), reverse=q.get("direction", ["1"])[0] == "-1")
    if "limit" in q and not faults.get("ignore_limit"):
        items = items[:int(q["limit"][0])]
    if faults.get("no_id") and items:
        del items[0]["id"]
    return items, faults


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
    if spec.get("source"):
        with open(spec["source"], "rb") as f:
            f.seek(start)
            return f.read(end - start)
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


def quote_piece(text):
    from urllib.parse import quote
    return quote(text, safe="")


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
                "port": self.server.server_address[1],
                "query": urlparse(self.path).query,
            })

    def reply_json(self, value, status=200, link=None):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if link:
            self.send_header("Link", link)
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
            elif route == "/_control/repo":
                define_repo(data)
            elif route == "/_control/hub":
                HUB.update(data)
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
        if url.path.startswith("/api/models"):
            self.serve_api(url)
            return
        self.serve(head=False)

    def serve_api(self, url):
        rest = url.path[len("/api/models"):].strip("/")
        if not rest:
            items, faults = hub_list(url.query)
            if faults.get("status"):
                self.record(faults["status"])
                self.reply_json({"error": "forced"}, faults["status"])
                return
            if faults.get("malformed"):
                self.record(200)
                self.send_response(200)
                self.send_header("Content-Length", "9")
                self.end_headers()
                self.wfile.write(b'[{"id": x')
                return
            self.record(200)
            self.reply_json(items)
            return
        pieces = rest.split("/")
        repo_id = unquote("/".join(pieces[:2]))
        with LOCK:
            repo = REPOS.get(repo_id)
        if repo is None:
            self.record(404)
            self.reply_json({"error": "Repository not found"}, 404)
            return
        if len(pieces) == 2:
            self.record(200)
            body = list_item(repo)
            body["sha"] = repo_sha(repo_id)
            if body["sha"] == "":
                del body["sha"]
            self.reply_json(body)
            return
        rev = unquote("/".join(pieces[3:])) if len(pieces) >= 4 and pieces[2] == "tree" else None
        if rev not in ("main", repo_sha(repo_id)):
            self.record(404)
            self.reply_json({"error": "Revision not found"}, 404)
            return
        tree, folders = [], set()
        for f in repo["files"]:
            folder = f["path"].rpartition("/")[0]
            if folder and folder not in folders:
                folders.add(folder)
                tree.append({"type": "directory", "path": folder})
            tree.append({"type": "file", "path": f["path"], "size": FILES[f"{repo_id}/{f['path']}"]["size"]})
        link = None
        page = repo.get("page_size")
        if page:
            cursor = int(parse_qs(url.query).get("cursor", ["0"])[0])
            tree, more = tree[cursor:cursor + page], cursor + page < len(tree)
            kind = repo.get("next_link")
            if kind == "loop" and not more:
                more, cursor = True, -page
            if more:
                port = self.server.server_address[1]
                if kind == "other_host":
                    port = [p for p in HUB_PORTS if p != port][0]
                target = f"{url.path}?recursive=true&cursor={cursor + page}"
                if kind == "page_relative":
                    target = target.rpartition("/")[2]
                elif kind == "protocol_relative":
                    target = f"//127.0.0.1:{port}{target}"
                elif kind == "upstream":
                    target = f"https://hub.upstream.test{target}"
                elif kind != "relative":
                    target = f"http://127.0.0.1:{port}{target}"
                link = f'<{target}>; rel="next"'
        self.record(200)
        self.reply_json(tree, link=link)

    def file_name_of(self, path):
        """The file a /files/, /cdn/ or /{org}/{repo}/resolve/{rev}/ path names."""
        if path.startswith("/files/"):
            return path[len("/files/"):]
        if path.startswith("/cdn/"):
            return unquote(path[len("/cdn/"):])
        pieces = path.split("/")
        if len(pieces) >= 6 and pieces[3] == "resolve":
            repo_id = unquote(pieces[1]) + "/" + unquote(pieces[2])
            if unquote(pieces[4]) in ("main", repo_sha(repo_id)):
                return repo_id + "/" + unquote("/".join(pieces[5:]))
        return None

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
        name = self.file_name_of(path)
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
            weight = name.endswith(".gguf") or name.endswith(".safetensors")
            if "/resolve/" in path and weight and not spec.get("redirect_to"):
                spec = dict(spec, redirect_to="/cdn/" + "/".join(
                    quote_piece(p) for p in name.split("/")))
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
            if spec.get("extra_length") is not None:
                self.send_header("Content-Length", str(spec["extra_length"]))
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
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        tls_port = serve_in_background(TlsServer(sys.argv[2], sys.argv[3]))
        proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ConnectProxy)
        ports += f" TLS {tls_port} PROXY {serve_in_background(proxy)}"
    if "--hub" in sys.argv:
        for repo in HUB_REPOS:
            define_repo(repo)
        LIST_ONLY.extend(HUB_LIST_ONLY)
        mirror = serve_in_background(ThreadingHTTPServer(('127.0.0.1', 0), Handler))
        HUB_PORTS.extend([server.server_address[1], mirror])
        ports += f" MIRROR {mirror}"
    print(ports, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
