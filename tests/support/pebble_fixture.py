#!/usr/bin/env python3
"""A throwaway ACME CA on loopback for tests: Debian's pebble with its own TLS
certificate (made by openssl), and pebble-challtestsrv as its DNS server,
answering 127.0.0.1 for every name, so pebble validates HTTP-01 challenges of
"localhost" at 127.0.0.1:<http port>.

    pebble_fixture.py DIR HTTP_PORT [--nonce-reject PCT] [--authz-reuse PCT]
                      [--validity SECONDS]

Prints one JSON line: {"directory", "management", "ca_file", "root_file"}:
the ACME directory URL, the management base URL, the PEM file that verifies
both (pebble's TLS certificate) and the issuing root of the certificates it
signs. Then runs until SIGTERM or SIGINT (or until its parent dies), and takes
both servers down with it.
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("http_port", type=int)
    ap.add_argument("--nonce-reject", type=int, default=0)
    ap.add_argument("--authz-reuse", type=int, default=0)
    ap.add_argument("--validity", type=int, default=864000)
    args = ap.parse_args()
    die_with_parent()
    os.makedirs(args.dir, exist_ok=True)
    cert = os.path.join(args.dir, "pebble-tls-cert.pem")
    key = os.path.join(args.dir, "pebble-tls-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    acme_port, mgmt_port, dns_port, dns_mgmt_port = free_port(), free_port(), free_port(), free_port()
    config = os.path.join(args.dir, "pebble.json")
    with open(config, "w") as f:
        json.dump({"pebble": {
            "listenAddress": f"127.0.0.1:{acme_port}",
            "managementListenAddress": f"127.0.0.1:{mgmt_port}",
            "certificate": cert,
            "privateKey": key,
            "httpPort": args.http_port,
            "tlsPort": free_port(),
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
            "certificateValidityPeriod": args.validity,
        }}, f)
    env = dict(os.environ)
    env["PEBBLE_VA_NOSLEEP"] = "1"
    env["PEBBLE_WFE_NONCEREJECT"] = str(args.nonce_reject)
    env["PEBBLE_AUTHZREUSE"] = str(args.authz_reuse)
    log = open(os.path.join(args.dir, "pebble.log"), "w")
    dns = subprocess.Popen(["pebble-challtestsrv", "-dns01", f"127.0.0.1:{dns_port}", "-http01", "", "-https01", "",
                            "-tlsalpn01", "", "-management", f"127.0.0.1:{dns_mgmt_port}",
                            "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
                           stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    pebble = subprocess.Popen(["pebble", "-config", config, "-dnsserver", f"127.0.0.1:{dns_port}"],
                              stdout=log, stderr=subprocess.STDOUT, env=env, preexec_fn=die_with_parent)

    def stop(*_):
        for p in (pebble, dns):
            p.terminate()
        for p in (pebble, dns):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    context = ssl.create_default_context(cafile=cert)
    directory = f"https://127.0.0.1:{acme_port}/dir"
    management = f"https://127.0.0.1:{mgmt_port}"
    root_pem = None
    for _ in range(200):
        try:
            urllib.request.urlopen(directory, context=context, timeout=2).read()
            root_pem = urllib.request.urlopen(management + "/roots/0", context=context, timeout=2).read()
            break
        except OSError:
            if pebble.poll() is not None:
                break
            time.sleep(0.05)
    if root_pem is None:
        print(json.dumps({"error": "pebble did not start; see " + log.name}), flush=True)
        stop()
    root_file = os.path.join(args.dir, "pebble-root.pem")
    with open(root_file, "wb") as f:
        f.write(root_pem)
    print(json.dumps({"directory": directory, "management": management, "ca_file": cert, "root_file": root_file}),
          flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
