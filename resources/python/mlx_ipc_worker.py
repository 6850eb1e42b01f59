"""Resident MLX worker: keeps one model loaded and answers one JSON line per
request line on standard input.

  {"op":"ping"}                      -> {"ok":true}
  {"op":"load", "model_path", ...}   -> {"ok":true,"reserve_target_mb",...} or an error line
  {"op":"generate", ...}             -> one reply line, or NDJSON deltas then a done line
  {"op":"batch_generate", ...}       -> {"ok":true,"results":[{"id","ok","text",...},...]}

Reply lines, done lines and batch rows also carry "finish_reason" ("stop" or
"length"), "prompt_tokens" and "completion_tokens".
  {"op":"shutdown"}                  -> exits

Every failed request is answered with exactly one
{"ok":false,"error":...,"error_code":...} line and the worker keeps serving.
Diagnostics go to standard error; stray prints of libraries never reach the
answer channel. The worker exits 0 on shutdown or at the end of its input.
"""

import json
import sys

import mlx_ipc_common as common

CPU_RESERVE_REASON = "the CPU backend has no wired memory to reserve"


class Worker:
    def __init__(self, channel):
        self.channel = channel
        self.model = None
        self.tokenizer = None
        self.kv_defaults = {}

    def send(self, obj):
        common.send(self.channel, obj)

    def load(self, req):
        profile = str(req.get("load_profile") or "text").lower()
        if profile == "vlm":
            try:
                import mlx_vlm  # noqa: F401
            except ImportError:
                raise common.WorkerError("missing_mlx_vlm", "mlx_vlm is not installed; the vlm profile cannot load")
            raise common.WorkerError("resident_no_multimodal", "this worker loads text models only")
        self.model, self.tokenizer = None, None
        self.model, self.tokenizer = common.load_model(req.get("model_path"))
        self.kv_defaults = {k: req[k] for k in ("kv_bits", "kv_group_size", "quantized_kv_start") if req.get(k) is not None}
        reply = {"ok": True, "load_profile": profile}
        reserve = req.get("reserve_mb")
        if isinstance(reserve, int) and reserve > 0:
            reply["reserve_target_mb"] = reserve
            reply["reserve_allocated_mb"] = 0
            reply["reserve_error"] = CPU_RESERVE_REASON
        return reply

    def require_model(self):
        if self.model is None:
            raise common.WorkerError("worker_load", "no model is loaded")

    def generate(self, req):
        self.require_model()
        if common.has_images(req.get("messages")):
            raise common.WorkerError("resident_no_images", "the resident worker was loaded without image support")
        if req.get("stream") is True:
            on_delta = lambda piece: self.send({"delta": piece})  # noqa: E731
            _, tps, report = common.generate(self.model, self.tokenizer, req, on_delta, self.kv_defaults)
            self.send(common.done_line(tps, report))
        else:
            text, _, report = common.generate(self.model, self.tokenizer, req, None, self.kv_defaults)
            self.send({"ok": True, "text": text, **report})

    def batch_generate(self, req):
        self.require_model()
        results = common.batch_generate(self.model, self.tokenizer, req, self.kv_defaults)
        self.send({"ok": True, "results": results})

    def handle(self, req):
        op = req.get("op")
        if op == "ping":
            self.send({"ok": True})
        elif op == "load":
            self.send(self.load(req))
        elif op == "generate":
            self.generate(req)
        elif op == "batch_generate":
            self.batch_generate(req)
        else:
            raise common.WorkerError("ipc_error", f"unknown op: {op}")


def main():
    channel = common.protect_channel()
    common.prepare_runtime_env()
    worker = Worker(channel)
    # Lines are read as bytes and decoded inside the try: one bad byte is a
    # bad request, answered like any other, never the end of the worker.
    for raw in sys.stdin.buffer:
        try:
            line = raw.decode("utf-8").strip()
            if not line:
                continue
            req = json.loads(line)
            if not isinstance(req, dict):
                raise common.WorkerError("ipc_error", "request is not a JSON object")
            if req.get("op") == "shutdown":
                break
            worker.handle(req)
        except common.WorkerError as e:
            worker.send(common.error_line(e.code, e.message))
        except ValueError as e:  # UnicodeDecodeError and JSONDecodeError are both ValueErrors
            worker.send(common.error_line("ipc_error", f"request is not JSON: {e}"))
        except Exception as e:  # noqa: BLE001 - every failure gets its one terminal line
            common.log(f"request failed: {type(e).__name__}: {e}")
            worker.send(common.error_line("ipc_error", f"{type(e).__name__}: {e}"))
    channel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
