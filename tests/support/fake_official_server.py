"""A scripted stand-in for an OpenAI-compatible model server (the official
backend's children), standard library only.

Usage: fake_official_server.py --scenario FILE --record FILE [--host H] --port N

The scenario is a JSON object, read again for every request so a test can
change it between requests:
  "exit_at_start": text written to stderr before exiting with status 3
  "models_status": status of GET /v1/models (200)
  "chat": {"status": N, "body": text}             one whole reply
  "chat": {"status": N, "echo": true}              a validation error that
                                                  repeats the posted messages
  "stream": {"chunks": [text, ...]}               written one by one, flushed
  "stream_hang": true                             after the chunks, wait forever
Each POST body is appended to the record file as one JSON line; the process
id is written to the record file's name plus ".pid" at start.
"""

import argparse
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()

    def scenario():
        with open(args.scenario, encoding="utf-8") as f:
            return json.load(f)

    first = scenario()
    if "exit_at_start" in first:
        sys.stderr.write(first["exit_at_start"] + "\n")
        sys.exit(3)
    with open(args.record + ".pid", "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send(self, status, body, content_type="application/json"):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/v1/models":
                self.send(404, "{}")
                return
            self.send(scenario().get("models_status", 200), '{"object":"list","data":[]}')

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8")
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(json.loads(body)) + "\n")
            s = scenario()
            if "stream" in s:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                for chunk in s["stream"]["chunks"]:
                    self.wfile.write(chunk.encode("utf-8"))
                    self.wfile.flush()
                    time.sleep(0.05)
                while s.get("stream_hang"):
                    time.sleep(1)
                return
            chat = s.get("chat", {"status": 200, "body": "{}"})
            if chat.get("echo"):
                detail = {"msg": "Input should be a valid list", "input": json.loads(body).get("messages")}
                self.send(chat["status"], json.dumps({"detail": [detail]}))
                return
            self.send(chat["status"], chat["body"])

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer((args.host, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
