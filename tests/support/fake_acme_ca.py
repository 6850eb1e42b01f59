#!/usr/bin/env python3
"""A scripted ACME CA for fault tests, Python standard library over TLS (the
certificates are made by openssl): it answers the requests of one HTTP-01
issuance without checking signatures, and can hang at a chosen step or walk
an order through a chosen list of statuses.

    fake_acme_ca.py DIR [--hang STEP] [--authz STATUS] [--polls S1,S2,...]
                        [--after-finalize S1,S2,...] [--chain FILE]
                        [--challenge-type TYPE]

STEP is one of directory, nonce, account, order, authz, challenge, poll,
finalize, cert-poll, certificate: that request is read and never answered.
--authz gives the status of the order's one authorization (default pending),
--challenge-type the type of its one challenge (default http-01).
--polls lists the order statuses of successive refreshes before finalize, the
last one repeating (default ready). --after-finalize does the same after
finalize (default processing,valid). The certificate is the CSR signed by a
throwaway CA, or the text of --chain.

Prints one JSON line: {"directory", "ca_file", "root_file"}, then serves until
SIGTERM (or until its parent dies).
"""
import argparse
import base64
import ctypes
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Script:
    def __init__(self, args, base, directory):
        self.args = args
        self.base = base
        self.dir = directory
        self.lock = threading.Lock()
        self.nonce = 0
        self.polls = 0
        self.finalized = False
        self.csr = None
        self.never = threading.Event()

    def next_nonce(self):
        with self.lock:
            self.nonce += 1
            return f"nonce-{self.nonce}"

    def order_status(self):
        with self.lock:
            steps = self.args.after_finalize if self.finalized else self.args.polls
            status = steps[min(self.polls, len(steps) - 1)]
            self.polls += 1
            return status

    def order(self, status):
        body = {"status": status, "identifiers": [{"type": "dns", "value": "localhost"}],
                "authorizations": [self.base + "/authz/1"], "finalize": self.base + "/finalize/1"}
        if status == "valid":
            body["certificate"] = self.base + "/cert/1"
        return body

    def chain(self):
        if self.args.chain:
            with open(self.args.chain) as f:
                return f.read()
        csr = os.path.join(self.dir, "request.der")
        with open(csr, "wb") as f:
            f.write(self.csr)
        out = os.path.join(self.dir, "issued.pem")
        openssl("x509", "-req", "-inform", "DER", "-in", csr, "-CA", os.path.join(self.dir, "root.pem"),
                "-CAkey", os.path.join(self.dir, "root-key.pem"), "-days", "10", "-copy_extensions", "copyall",
                "-out", out)
        with open(out) as f, open(os.path.join(self.dir, "root.pem")) as r:
            return f.read() + r.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None

    def log_message(self, *_):
        pass

    def answer(self, status, body=b"", headers=None, content_type="application/json"):
        self.send_response(status)
        self.send_header("Replay-Nonce", self.script.next_nonce())
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def json(self, status, doc, headers=None):
        self.answer(status, json.dumps(doc).encode(), headers)

    def step(self, name):
        if self.script.args.hang == name:
            self.script.never.wait()

    def do_HEAD(self):
        if self.path == "/nonce":
            self.step("nonce")
            self.answer(200)
        else:
            self.answer(404)

    def do_GET(self):
        s = self.script
        if self.path != "/dir":
            return self.answer(404)
        self.step("directory")
        self.json(200, {"newNonce": s.base + "/nonce", "newAccount": s.base + "/account",
                        "newOrder": s.base + "/order", "revokeCert": s.base + "/revoke",
                        "keyChange": s.base + "/key-change"})

    def do_POST(self):
        s = self.script
        length = int(self.headers.get("Content-Length", "0"))
        jws = json.loads(self.rfile.read(length) or b"{}")
        payload = b64url_decode(jws.get("payload", ""))
        path = self.path
        if path == "/account":
            self.step("account")
            self.json(201, {"status": "valid"}, {"Location": s.base + "/acct/1"})
        elif path == "/order":
            self.step("order")
            self.json(201, s.order("pending"), {"Location": s.base + "/order/1"})
        elif path == "/authz/1":
            self.step("authz")
            self.json(200, {"status": s.args.authz, "identifier": {"type": "dns", "value": "localhost"},
                            "challenges": [{"type": s.args.challenge_type, "url": s.base + "/chal/1",
                                            "token": "Tok3n-abc", "status": "pending"}]})
        elif path == "/chal/1":
            self.step("challenge")
            self.json(200, {"type": "http-01", "status": "processing"})
        elif path == "/order/1":
            self.step("cert-poll" if s.finalized else "poll")
            self.json(200, s.order(s.order_status()))
        elif path == "/finalize/1":
            self.step("finalize")
            with s.lock:
                s.csr = b64url_decode(json.loads(payload)["csr"])
                s.finalized = True
                s.polls = 0
            self.json(200, s.order("processing"))
        elif path == "/cert/1":
            self.step("certificate")
            self.answer(200, s.chain().encode(), content_type="application/pem-certificate-chain")
        else:
            self.json(404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "no such resource"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--hang", default="")
    ap.add_argument("--authz", default="pending")
    ap.add_argument("--polls", default="ready", type=lambda t: t.split(","))
    ap.add_argument("--after-finalize", default="processing,valid", type=lambda t: t.split(","))
    ap.add_argument("--chain", default="")
    ap.add_argument("--challenge-type", default="http-01")
    args = ap.parse_args()
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.makedirs(args.dir, exist_ok=True)
    tls_cert, tls_key = os.path.join(args.dir, "tls.pem"), os.path.join(args.dir, "tls-key.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", tls_key, "-out", tls_cert)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Fake ACME Root", "-keyout", os.path.join(args.dir, "root-key.pem"),
            "-out", os.path.join(args.dir, "root.pem"))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_cert, tls_key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    base = f"https://127.0.0.1:{server.server_address[1]}"
    Handler.script = Script(args, base, args.dir)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(json.dumps({"directory": base + "/dir", "ca_file": tls_cert,
                      "root_file": os.path.join(args.dir, "root.pem")}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
