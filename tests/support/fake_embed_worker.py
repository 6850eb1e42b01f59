"""Scripted stand-in for mlx_ipc_embed_worker.py (fault injection).

Each request line is logged as "<pid> <op> <registry>" to NORVIX_FAKE_EMBED_LOG.
The behaviour is read from the file NORVIX_FAKE_EMBED_MODE at every line, so a
test can change it between requests:
  ok            answers as the real worker does
  ping_not_ok   ping answers {"ok": false}
  ping_garbage  ping answers a line that is not JSON
  late          encode answers only after 3 s
  wrong_count   encode answers one vector fewer than texts
  load_fail     load answers {"ok": false, "error": "nope"} and exits
  load_fail_files  the same with "error_code": "model_files"
  load_killed   the worker is killed (SIGKILL) as it reads the load line
  hold_load     load answers {"ok": true} once a file "release" exists beside
                the mode file
  hold_load_fail  the same wait, then as load_fail
  hold_encode   encode answers once a file "release" exists beside the mode file
  encode_code   encode answers {"ok": false, "error_code": "boom"}
  late_error    encode answers as encode_code, only after 3 s
An encode vector is [pid, position, words of the text, 1, 1, ...] (12 values).
An encode's answer carries its "rid". Lines are read one at a time, so a
cancel line is only read (and logged) once the encode before it has answered;
it has no answer of its own. An encode's error is therefore always met before
its cancel is read, and marked so ("before_cancel": true).
"""

import json
import os
import signal
import sys
import time


def mode():
    with open(os.environ["NORVIX_FAKE_EMBED_MODE"], encoding="utf-8") as f:
        return f.read().strip()


def log(op, registry):
    with open(os.environ["NORVIX_FAKE_EMBED_LOG"], "a", encoding="utf-8") as f:
        f.write(f"{os.getpid()} {op} {registry}\n")


def reply(obj):
    sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    sys.stdout.flush()


def vectors(texts):
    return [[os.getpid(), i, len(t.split())] + [1.0] * 9 for i, t in enumerate(texts)]


for raw in sys.stdin:
    msg = json.loads(raw)
    op, m = msg.get("op"), mode()
    log(op, msg.get("registry", "-"))
    if op == "shutdown":
        sys.exit(0)
    if op == "load":
        if m.startswith("hold_load"):
            release = os.path.join(os.path.dirname(os.environ["NORVIX_FAKE_EMBED_MODE"]), "release")
            while not os.path.exists(release):
                time.sleep(0.05)
        if m in ("load_fail", "hold_load_fail"):
            reply({"ok": False, "error": "nope"})
            sys.exit(1)
        if m == "load_fail_files":
            reply({"ok": False, "error": "nope", "error_code": "model_files"})
            sys.exit(1)
        if m == "load_killed":
            os.kill(os.getpid(), signal.SIGKILL)
        reply({"ok": True})
    elif op == "ping":
        reply({"ok": False} if m == "ping_not_ok" else "pong?" if m == "ping_garbage" else {"ok": True})
    elif op == "encode":
        texts = msg["texts"]
        if m in ("late", "late_error"):
            time.sleep(3)
        if m == "hold_encode":
            release = os.path.join(os.path.dirname(os.environ["NORVIX_FAKE_EMBED_MODE"]), "release")
            while not os.path.exists(release):
                time.sleep(0.05)
        tag = {"rid": msg["rid"]} if "rid" in msg else {}
        if m in ("encode_code", "late_error"):
            reply({**tag, "ok": False, "error_code": "boom", "before_cancel": True})
        else:
            reply({**tag, "ok": True, "embeddings": vectors(texts)[: len(texts) - (m == "wrong_count")]})
