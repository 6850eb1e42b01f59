"""Scripted stand-in for mlx_ipc_embed.py. Logs "<pid> oneshot <registry>" to
NORVIX_FAKE_EMBED_LOG. Mode file NORVIX_FAKE_EMBED_MODE: "huge" prints more
than 32 MiB; "fail_all" and "load_fail" answer {"ok": false} with the code
"worker_load", "load_fail_files" with "model_files"; "load_killed" is killed
(SIGKILL) before its model loads, "encode_killed" after (as a run killed while
encoding a large input); anything else writes the script's "loaded" line and
answers vectors [-1, position, words, 1, ...] (12 values)."""

import json
import os
import signal
import sys

request = json.loads(sys.stdin.read())
with open(os.environ["NORVIX_FAKE_EMBED_LOG"], "a", encoding="utf-8") as f:
    f.write(f"{os.getpid()} oneshot {request['registry']}\n")
with open(os.environ["NORVIX_FAKE_EMBED_MODE"], encoding="utf-8") as f:
    m = f.read().strip()
if m == "huge":
    chunk = "x" * (1 << 20)
    for _ in range(40):
        sys.stdout.write(chunk)
    sys.stdout.flush()
elif m in ("fail_all", "load_fail"):
    sys.stdout.write(json.dumps({"ok": False, "error": "no model", "error_code": "worker_load"}))
elif m == "load_fail_files":
    sys.stdout.write(json.dumps({"ok": False, "error": "no model", "error_code": "model_files"}))
elif m == "load_killed":
    os.kill(os.getpid(), signal.SIGKILL)
elif m == "encode_killed":
    sys.stdout.write('{"loaded":true}\n')
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)
else:
    sys.stdout.write('{"loaded":true}\n')
    sys.stdout.write(json.dumps({"ok": True, "embeddings": [[-1, i, len(t.split())] + [1.0] * 9
                                                           for i, t in enumerate(request["texts"])]}))
