"""One-shot embedding: reads {"registry":...,"texts":[...]} from standard
input, writes {"ok": ..., "embeddings"|"error", "error_code"} to standard
output and exits.

Once the model has loaded, the line {"loaded":true} goes out first, so the
caller can tell a run that died while encoding (that request's failure) from
one that died while loading (a failed load). A failed load that is not the
model files' fault adds "error_files": the package files it arose in.
"""

import json
import sys

from mlx_ipc_embed_model import EmbedError, LoadedEncoder


def main():
    try:
        request = json.loads(sys.stdin.read())
        texts = [str(t) for t in request.get("texts", [])]
        encoder = LoadedEncoder(str(request.get("registry", "")))
        sys.stdout.write('{"loaded":true}\n')
        sys.stdout.flush()
        out = {"ok": True, "embeddings": encoder.encode(texts)}
    except EmbedError as e:
        out = {"ok": False, "error": e.message, "error_code": e.code}
        if e.files:
            out["error_files"] = e.files
    except Exception as e:
        out = {"ok": False, "error": str(e), "error_code": "embed_error"}
    sys.stdout.write(json.dumps(out, separators=(",", ":")))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
