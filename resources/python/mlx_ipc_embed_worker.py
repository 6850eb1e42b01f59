"""Resident embedding worker: keeps one embedding model loaded and answers one
JSON line per request line on standard output.

Requests: {"op":"load","registry":...}, {"op":"ping"},
{"op":"encode","registry":...,"texts":[...],"rid":R}, {"op":"cancel","rid":R},
{"op":"shutdown"}.
Replies: {"ok": true} or {"ok": false, "error": ..., "error_code": ...} (a
failed load that is not the model files' fault adds "error_files": the package
files it arose in); encode answers {"ok": true, "embeddings": [[...], ...]}.
Every answer to an encode carries its "rid" when the encode line has one.

An encode runs its texts in short batches. {"op":"cancel","rid":R} ends
encode R before its next batch (or before it starts) with the one answer
{"rid":R,"ok":false,"error_code":"cancelled","cancelled":true,...} in place
of its vectors; an error the encode met before its cancel was read is still
its answer, marked "before_cancel":true. A cancel has no answer of its own;
one for an encode that has ended is ignored.
"""

import json
import os
import queue
import sys
import threading

from mlx_ipc_cancels import RidCancels
from mlx_ipc_embed_model import EmbedError, LoadedEncoder


def reply(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read_lines(inbox, cancels):
    """Feeds the request lines to the main loop, keeping the cancel lines
    here; None marks the end of the input. Reads the descriptor itself: a
    thread blocked inside sys.stdin's buffered reader would abort the
    interpreter at exit."""
    parts = []
    while True:
        try:
            chunk = os.read(0, 1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            break
        if b"\n" not in chunk:
            parts.append(chunk)
            continue
        first, *rest = chunk.split(b"\n")
        lines = [b"".join(parts) + first] + rest[:-1]
        parts = [rest[-1]]
        for line in lines:
            if not cancels.note(line):
                inbox.put(line)
    last = b"".join(parts)
    if last.strip():
        inbox.put(last)
    inbox.put(None)


def tagged(rid, obj):
    return obj if rid is None else {"rid": rid, **obj}


def before_cancel(rid, cancels, out):
    """An encode's error answer: one met before its cancel was read is the
    encode's own answer, already on its way, and says so ("before_cancel": true)."""
    if rid is not None and not cancels.has(rid):
        out["before_cancel"] = True
    return out


def main():
    cancels = RidCancels()
    inbox = queue.Queue()
    threading.Thread(target=read_lines, args=(inbox, cancels), daemon=True).start()
    loaded = None
    for raw in iter(inbox.get, None):
        if not raw.strip():
            continue
        try:
            msg = json.loads(raw)
            op = msg.get("op")
        except Exception as e:
            reply({"ok": False, "error": f"bad request line: {e}", "error_code": "bad_request"})
            continue
        if op == "shutdown":
            return 0
        if op == "ping":
            reply({"ok": loaded is not None})
            continue
        rid = msg.get("rid") if op == "encode" else None
        try:
            if op == "load":
                loaded = LoadedEncoder(str(msg.get("registry", "")))
                reply({"ok": True})
            elif op == "encode":
                if loaded is None:
                    raise EmbedError("not_loaded", "no embedding model loaded")
                texts = [str(t) for t in msg.get("texts", [])]
                vectors = loaded.encode(texts, lambda: rid is not None and cancels.has(rid))
                if vectors is None:
                    reply(tagged(rid, {"ok": False, "error": "the caller cancelled the request",
                                       "error_code": "cancelled", "cancelled": True}))
                else:
                    reply(tagged(rid, {"ok": True, "embeddings": vectors}))
            else:
                reply({"ok": False, "error": f"unknown op '{op}'", "error_code": "bad_request"})
        except EmbedError as e:
            out = {"ok": False, "error": e.message, "error_code": e.code}
            if e.files:
                out["error_files"] = e.files
            reply(tagged(rid, before_cancel(rid, cancels, out)))
            if op == "load":
                return 1
        except Exception as e:
            out = {"ok": False, "error": str(e), "error_code": "worker_error"}
            reply(tagged(rid, before_cancel(rid, cancels, out)))
        finally:
            if rid is not None:
                cancels.forget(rid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
