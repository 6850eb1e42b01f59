"""One-shot embedding: reads {"registry":...,"texts":[...]} from standard
input, writes {"ok": ..., "embeddings"|"error", "error_code"} to standard
output and exits."""

import json
import sys

from mlx_ipc_embed_model import EmbedError, LoadedEncoder


def main():
    try:
        request = json.loads(sys.stdin.read())
        texts = [str(t) for t in request.get("texts", [])]
        out = {"ok": True, "embeddings": LoadedEncoder(str(request.get("registry", ""))).encode(texts)}
    except EmbedError as e:
        out = {"ok": False, "error": e.message, "error_code": e.code}
    except Exception as e:
        out = {"ok": False, "error": str(e), "error_code": "embed_error"}
    sys.stdout.write(json.dumps(out, separators=(",", ":")))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
