"""Resident embedding worker: keeps one embedding model loaded and answers one
JSON line per request line on standard output.

Requests: {"op":"load","registry":...}, {"op":"ping"},
{"op":"encode","registry":...,"texts":[...]}, {"op":"shutdown"}.
Replies: {"ok": true} or {"ok": false, "error": ..., "error_code": ...} (a
failed load that is not the model files' fault adds "error_files": the package
files it arose in); encode answers {"ok": true, "embeddings": [[...], ...]}.
"""

import json
import sys

from mlx_ipc_embed_model import EmbedError, LoadedEncoder


def reply(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    loaded = None
    for raw in sys.stdin:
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
        try:
            if op == "load":
                loaded = LoadedEncoder(str(msg.get("registry", "")))
                reply({"ok": True})
            elif op == "encode":
                if loaded is None:
                    raise EmbedError("not_loaded", "no embedding model loaded")
                reply({"ok": True, "embeddings": loaded.encode([str(t) for t in msg.get("texts", [])])})
            else:
                reply({"ok": False, "error": f"unknown op '{op}'", "error_code": "bad_request"})
        except EmbedError as e:
            out = {"ok": False, "error": e.message, "error_code": e.code}
            if e.files:
                out["error_files"] = e.files
            reply(out)
            if op == "load":
                return 1
        except Exception as e:
            reply({"ok": False, "error": str(e), "error_code": "worker_error"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
