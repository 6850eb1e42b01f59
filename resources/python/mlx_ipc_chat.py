"""Per-request MLX chat worker.

Reads one request object from standard input until end of input, loads the
model, writes one empty line once it is loaded, generates, and answers on
standard output: one reply object
({"ok":true,"text":...}) or, when the request has "stream": true, NDJSON lines
({"delta":...} ... then {"done":true,...}); both ends carry "finish_reason",
"prompt_tokens" and "completion_tokens". While it generates, {"progress": n}
lines (n tokens so far) come whenever nothing was written for a moment, so the
program tells a long answer from a hung worker; readers skip them before the
reply. Any failure is answered with exactly
one {"ok":false,"error":...,"error_code":...} line. Diagnostics go to standard
error. The exit status is 0 once the last line is written.

A vision-language checkpoint is run through mlx_vlm and takes image
attachments; a text model answers "worker_no_vlm" to a request with images.
"""

import json
import sys

import mlx_ipc_common as common
import mlx_ipc_vlm as vlm


def load_text_model(channel, req):
    if common.has_images(req.get("messages")):
        common.refuse_images()
    loaded = common.load_model(req.get("model_path"), req.get("mlx_cpu_threads"))
    common.send_loaded(channel)
    return loaded


def main():
    channel = common.protect_channel()
    stream = False
    try:
        raw = sys.stdin.buffer.read()
        try:
            req = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise common.WorkerError("ipc_error", f"request is not JSON: {e}")
        if not isinstance(req, dict):
            raise common.WorkerError("ipc_error", "request is not a JSON object")
        stream = req.get("stream") is True
        path = common.check_model_path(req.get("model_path"))
        progress = lambda n: common.show_progress(lambda line: common.send(channel, line), n)  # noqa: E731
        if vlm.is_vlm_checkpoint(path):
            send = lambda line: common.send(channel, line)  # noqa: E731
            loaded = vlm.load(path, req.get("mlx_cpu_threads"))
            common.send_loaded(channel)
            vlm.answer(send, loaded, req)
        elif stream:
            model, tokenizer = load_text_model(channel, req)
            on_delta = lambda piece: common.send(channel, {"delta": piece})  # noqa: E731
            _, tps, report = common.generate(model, tokenizer, req, on_delta=on_delta, on_progress=progress)
            common.send(channel, common.done_line(tps, report))
        else:
            model, tokenizer = load_text_model(channel, req)
            text, _, report = common.generate(model, tokenizer, req, on_progress=progress)
            common.send(channel, {"ok": True, "text": text, **report})
    except common.WorkerError as e:
        common.send(channel, common.error_line(e.code, e.message))
    except Exception as e:  # noqa: BLE001 - every failure gets its one terminal line
        common.log(f"generation failed: {type(e).__name__}: {e}")
        common.send(channel, common.error_line("ipc_error", f"{type(e).__name__}: {e}"))
    channel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
