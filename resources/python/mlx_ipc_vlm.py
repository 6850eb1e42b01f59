"""Image chats for the MLX workers, on mlx-vlm.

A model folder is a vision-language checkpoint when its config.json has a
"vision_config" or the folder ships an image-processor configuration; such a
model is loaded with mlx_vlm (model and processor) and answers text requests
and requests with image attachments. Pictures travel in the messages' "files"
as base64; they are decoded here, bounded by the request attachment limit,
and placed in the prompt at the message that carried them.

Failures are answered with the worker protocol's codes: "missing_mlx_vlm"
when mlx_vlm cannot be imported, "mlx_vlm_runtime" with the detail when
loading or generating fails inside mlx_vlm or a picture cannot be read.

Only the standard library is imported at module level.
"""

import base64
import binascii
import importlib
import io
import json
import os
import types

import mlx_ipc_common as common

# The request attachment limit (decoded bytes over all attachments); the
# decoded pixels of the pictures (three bytes each) are held to it as well.
MAX_IMAGE_BYTES = 48 * 1024 * 1024
# The picture formats a chat takes. Pillow is never left to try every format it
# knows: some hand the bytes to outside programs (EPS runs Ghostscript on them).
PICTURE_FORMATS = ("PNG", "JPEG", "WEBP", "GIF", "BMP")
IMAGE_PROCESSOR_FILES = ("preprocessor_config.json", "processor_config.json")
# The prompt tokens of mlx_vlm's reading steps until a model's speed is known.
FIRST_PREFILL_STEP = 32


class VlmModel:
    """A vision-language model loaded with mlx_vlm."""

    def __init__(self, model, processor):
        self.model = model
        self.processor = processor
        self.tokenizer = processor.tokenizer if hasattr(processor, "tokenizer") else processor
        self.prompt_tps = None  # how fast the last generation read its prompt

    def prefill_step(self):
        """The prompt tokens of one mlx_vlm reading step: sized from the last
        generation's reading speed to take about PROMPT_STEP_SECS (a short
        first step before any was measured)."""
        if not self.prompt_tps:
            return FIRST_PREFILL_STEP
        return max(FIRST_PREFILL_STEP, min(common.PROMPT_STEP_MAX, int(self.prompt_tps * common.PROMPT_STEP_SECS)))


def import_mlx_vlm():
    try:
        import mlx_vlm  # noqa: F401
    except ImportError as e:
        raise common.WorkerError("missing_mlx_vlm", f"mlx_vlm is not installed; images cannot be read: {e}")


def runtime_error(e):
    return common.WorkerError("mlx_vlm_runtime", f"{type(e).__name__}: {e}")


def is_vlm_checkpoint(path):
    """True when the model folder holds a vision-language checkpoint."""
    try:
        with open(os.path.join(path, "config.json"), encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError):
        return False
    if isinstance(config, dict) and isinstance(config.get("vision_config"), dict):
        return True
    return any(os.path.isfile(os.path.join(path, name)) for name in IMAGE_PROCESSOR_FILES)


def wants_vlm(profile, model_path):
    """Whether a load profile ("vlm", "text" or "auto") loads through mlx_vlm:
    "vlm" and "auto" do when the folder is a vision-language checkpoint. A
    text checkpoint asked for as "vlm" (a folder named like a vision model)
    stays on mlx_lm: it cannot take pictures either way, and mlx_lm batches
    it and keeps its prompts."""
    return profile in ("vlm", "auto") and isinstance(model_path, str) and is_vlm_checkpoint(model_path.strip())


def load(model_path, cpu_threads=None):
    common.prepare_runtime_env(cpu_threads)
    path = common.check_model_path(model_path)
    import_mlx_vlm()
    try:
        from mlx_vlm import load as vlm_load

        model, processor = vlm_load(path)
    except Exception as e:  # noqa: BLE001 - every load failure is answered
        raise runtime_error(e)
    return VlmModel(model, processor)


def image_parts(messages):
    """(message index, attachment) of every picture, in conversation order."""
    return [(i, f) for i, m in enumerate(messages or []) for f in m.get("files") or [] if common.is_image_part(f)]


def decode_images(parts):
    """The pictures as decoded RGB images, or a WorkerError naming the one that
    cannot be read. Only PICTURE_FORMATS are read, and mlx_vlm gets the decoded
    images, never bytes or paths it would open again by itself. The encoded
    bytes and the decoded pixels of all pictures stay within the attachment
    limit; sizes are checked from the picture headers before any pixel is
    decoded."""
    from PIL import Image

    images, encoded, pixels = [], 0, 0
    for n, (_, part) in enumerate(parts, start=1):
        label = f"image {n}" + (f" ({part['name']})" if isinstance(part.get("name"), str) else "")
        data = part.get("data")
        if not isinstance(data, str):
            raise common.WorkerError("mlx_vlm_runtime", f"{label} has no base64 data")
        try:
            raw = base64.b64decode(data, validate=True)
        except (binascii.Error, ValueError) as e:
            raise common.WorkerError("mlx_vlm_runtime", f"{label} is not valid base64: {e}")
        encoded += len(raw)
        if encoded > MAX_IMAGE_BYTES:
            raise common.WorkerError("mlx_vlm_runtime", f"images exceed the attachment limit of {MAX_IMAGE_BYTES} bytes")
        try:
            picture = Image.open(io.BytesIO(raw), formats=PICTURE_FORMATS)
            width, height = picture.size
            pixels += width * height * 3
            if pixels > MAX_IMAGE_BYTES:
                raise common.WorkerError(
                    "mlx_vlm_runtime", f"{label} ({width}x{height}) exceeds the decoded image limit of {MAX_IMAGE_BYTES} bytes")
            picture.load()
            images.append(picture.convert("RGB"))
        except common.WorkerError:
            raise
        except Image.UnidentifiedImageError:
            raise common.WorkerError("mlx_vlm_runtime", f"{label} cannot be decoded: its bytes are not a known picture format")
        except Exception as e:  # noqa: BLE001 - PIL raises many kinds for broken files
            raise common.WorkerError("mlx_vlm_runtime", f"{label} cannot be decoded: {type(e).__name__}: {e}")
    return images


def build_prompt(vlm, messages, parts):
    """The chat prompt with one image placeholder per picture, at its message."""
    from mlx_vlm.prompt_utils import apply_chat_template

    counts = {}
    for i, _ in parts:
        counts[i] = counts.get(i, 0) + 1
    conv = []
    for i, m in enumerate(messages):
        role, text = str(m.get("role", "user")), str(m.get("content", ""))
        if counts.get(i):
            content = [{"type": "text", "text": text}] + [{"type": "image"}] * counts[i]
        else:
            content = text
        conv.append({"role": role, "content": content})
    return apply_chat_template(vlm.processor, vlm.model.config, conv, num_images=len(parts))


def vocab_size(vlm):
    config = vlm.model.config
    size = getattr(getattr(config, "text_config", None), "vocab_size", None) or getattr(config, "vocab_size", None)
    return size if isinstance(size, int) and size > 0 else len(vlm.tokenizer)


def sampling(vlm, req):
    return common.sampling(req, vocab_size(vlm), len(vlm.tokenizer))


class TextOut:
    """The visible text of one generation: pieces in, stop strings cut, and
    what may still become a stop string held back."""

    def __init__(self, stops):
        self.stops = stops
        self.text = ""
        self.emitted = 0

    def add(self, piece, final):
        """Takes a piece; answers (new visible text, stopped)."""
        self.text += piece
        cut, stopped = common.cut_at_stop(self.text, self.stops)
        if stopped:
            self.text = cut
        safe = len(self.text) if stopped or final else len(self.text) - common.held_back(self.text, self.stops)
        fresh = self.text[self.emitted:safe] if safe > self.emitted else ""
        self.emitted = max(self.emitted, safe)
        return fresh, stopped


def start(vlm, req, kv_defaults=None):
    """Prepares one request: decodes its pictures, builds the prompt and
    answers the generator of mlx_vlm's stream_generate (nothing runs yet)."""
    import mlx.core as mx
    from mlx_vlm import stream_generate

    messages = req.get("messages") or []
    parts = image_parts(messages)
    images = decode_images(parts)
    if req.get("mlx_random_seed") is not None:
        mx.random.seed(int(req["mlx_random_seed"]) % (2**32))
    sampler, processors = sampling(vlm, req)
    try:
        prompt = build_prompt(vlm, messages, parts)
    except Exception as e:  # noqa: BLE001
        raise runtime_error(e)
    return stream_generate(
        vlm.model,
        vlm.processor,
        prompt,
        image=images or None,
        max_tokens=int(req.get("max_tokens") or 256),
        sampler=sampler,
        logits_processors=processors or None,
        prefill_step_size=vlm.prefill_step(),
        **common.fitted_kv_options(getattr(vlm.model, "language_model", vlm.model), req, kv_defaults),
    )


def next_result(results):
    """The next result of a generation, None at its end; failures inside
    mlx_vlm become "mlx_vlm_runtime". What the running step's on_step raised
    (the cancel of its request) goes on as it was raised: it is no failure of
    mlx_vlm."""
    try:
        return next(results)
    except StopIteration:
        return None
    except common.WorkerError:
        raise
    except Exception as e:  # noqa: BLE001
        raised = _raised_by_step(e)
        if raised is not None:
            raise raised
        raise runtime_error(e)


def _raised_by_step(error):
    """The exception on_step raised, when `error` is it or was raised while it
    unwound mlx_vlm; else None."""
    seen = set()
    while error is not None and id(error) not in seen:
        if error is _step_raised[0]:
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


# mlx_vlm reads a prompt in its own steps and offers no call-back between
# them; it does call maybe_quantize_kv_cache, which it looks up on its
# generate module when a generation starts, after every step of reading and
# every token. Wrapped, that call tells the running step's `on_step` (see
# Run.step), so a long prompt shows progress between mlx_vlm's steps.
_on_step = [None]
# What the running step's on_step raised, for next_result to tell it apart.
_step_raised = [None]


def watch_steps():
    try:  # the module itself: mlx_vlm names its generate function the same
        generate_module = importlib.import_module("mlx_vlm.generate")
    except ImportError:
        return
    inner = getattr(generate_module, "maybe_quantize_kv_cache", None)
    if inner is None or getattr(inner, "watched", False):
        return

    def watched(*args, **kwargs):
        result = inner(*args, **kwargs)
        if _on_step[0] is not None:
            try:
                _on_step[0]()
            except Exception as e:
                _step_raised[0] = e
                raise
        return result

    watched.watched = True
    generate_module.maybe_quantize_kv_cache = watched


class Run:
    """One generation on a vision-language model, advanced a token at a time."""

    def __init__(self, vlm, req, kv_defaults=None):
        self.vlm = vlm
        self.results = start(vlm, req, kv_defaults)
        self.out = TextOut(common.stop_list(req))
        self.finish, self.tps, self.prompt_len, self.generated = None, None, 0, 0
        self.last = None  # the last result of mlx_vlm: its timings

    def step(self, on_step=None):
        """Advances one token; answers the new visible text. `finish` is set
        once the generation has ended. on_step, when given, is called after
        every step mlx_vlm takes meanwhile (of reading the prompt, first)."""
        watch_steps()
        _on_step[0], _step_raised[0] = on_step, None
        try:
            r = next_result(self.results)
        finally:
            _on_step[0], _step_raised[0] = None, None
        if r is None:
            self.finish = self.finish or "stop"
            return self.out.add("", True)[0]
        if self.last is None and r.prompt_tps:
            self.vlm.prompt_tps = r.prompt_tps
        self.last = r
        self.tps, self.prompt_len, self.generated = r.generation_tps, r.prompt_tokens, r.generation_tokens
        fresh, stopped = self.out.add(r.text, r.finish_reason is not None)
        if stopped or r.finish_reason is not None:
            self.finish = "stop" if stopped else r.finish_reason
        return fresh

    def close(self):
        self.results.close()

    def report(self):
        return {"finish_reason": self.finish or "stop", "prompt_tokens": self.prompt_len,
                "completion_tokens": self.generated}


class _Left(Exception):
    """Ends a generation whose caller left, inside one of mlx_vlm's steps."""


def generate(vlm, req, on_delta=None, kv_defaults=None, stats=None, on_progress=None, left=None):
    """Runs one generation; returns (text, generation_tps, report) like
    mlx_ipc_common.generate, on_progress included. `stats`, when given,
    receives its timings in the form mlx_ipc_common.batch_stats_json adds up.
    left(), when given, is asked between tokens and between mlx_vlm's steps
    of reading the prompt: once true the generation ends there
    ("finish_reason" "cancelled")."""
    run = Run(vlm, req, kv_defaults)

    def on_step():
        if left is not None and left():
            raise _Left()
        if on_progress is not None:
            on_progress(run.generated)

    watched = on_step if left is not None or on_progress is not None else None
    try:
        if on_progress is not None:
            on_progress(0)
        while run.finish is None:
            if left is not None and left():
                run.finish = "cancelled"
                break
            try:
                fresh = run.step(watched)
            except _Left:
                run.finish = "cancelled"
                break
            if on_delta and fresh:
                on_delta(fresh)
            if on_progress is not None:
                on_progress(run.generated)
    finally:
        run.close()
    if stats is not None and run.last is not None:
        r = run.last
        stats.append(types.SimpleNamespace(
            prompt_tokens=r.prompt_tokens, prompt_time=r.prompt_tokens / r.prompt_tps if r.prompt_tps else 0.0,
            generation_tokens=r.generation_tokens,
            generation_time=r.generation_tokens / r.generation_tps if r.generation_tps else 0.0,
            peak_memory=r.peak_memory or 0.0))
    return run.out.text, run.tps, run.report()


def answer(send, vlm, req, kv_defaults=None, progress=None):
    """Answers one generate request: one reply line, or deltas and a done line.
    `progress`, when given, takes the place of the plain progress lines."""
    progress = progress or (lambda n: common.show_progress(send, n))  # noqa: E731
    if req.get("stream") is True:
        _, tps, report = generate(vlm, req, lambda piece: send({"delta": piece}), kv_defaults, None, progress)
        send(common.done_line(tps, report))
    else:
        text, _, report = generate(vlm, req, None, kv_defaults, None, progress)
        send({"ok": True, "text": text, **report})


def batch_generate(vlm, req, kv_defaults=None, stats=None, on_progress=None, cancelled=None):
    """The items of a batch line one after another (mlx_vlm's batch generator
    does not take a picture set per item); rows as mlx_ipc_common.batch_generate,
    cancelled(item id) included, timings into `stats`."""
    items = req.get("items")
    if not isinstance(items, list) or not items:
        raise common.WorkerError("worker_batch", "items is empty")
    shared_prefix = req.get("shared_prefix_messages") or []
    rows = []
    for item in items:
        item_id = str(item.get("id", ""))
        left = (lambda item_id=item_id: cancelled(item_id)) if cancelled else None
        if left is not None and left():  # its caller left before it started
            rows.append({"id": item_id, "ok": True, "text": "", "finish_reason": "cancelled", "prompt_tokens": 0,
                         "completion_tokens": 0})
            continue
        one = dict(req, messages=shared_prefix + (item.get("messages") or []), max_tokens=item.get("max_tokens"))
        for key in ("temperature", "top_p"):
            if key in item:
                one[key] = item[key]
        text, _, report = generate(vlm, one, None, kv_defaults, stats, on_progress, left)
        if report["finish_reason"] == "cancelled":
            text = ""
        rows.append({"id": item_id, "ok": True, "text": text, **report})
    return rows


class StreamRuns:
    """The tagged streamed requests of a resident worker, in front of its text
    batch. On a worker loaded with mlx_vlm each request is its own generation,
    and every step advances each of them by one token, so a long request never
    holds the others back. On a text worker the requests go to the batch, and
    pictures are refused."""

    def __init__(self, worker, batch):
        self.worker = worker
        self.batch = batch
        self.runs = {}

    def active(self):
        return bool(self.runs) or self.batch.active()

    def entries(self):
        return list(self.runs.values()) + self.batch.entries()

    def reset(self):
        for run in self.runs.values():
            run.close()
        self.runs = {}
        self.batch.reset()

    def join(self, rid, req):
        vlm = getattr(self.worker, "vlm", None)
        if vlm is None:
            if common.has_images(req.get("messages")):
                self.worker.require_model()
                common.refuse_images()
            self.batch.join(rid, req)
            return
        run = Run(vlm, req, self.worker.kv_defaults)
        run.rid = rid
        self.runs[rid] = run

    def _progress(self, rid, run):
        common.show_progress(lambda line: self.worker.send({"rid": rid, **line}), run.generated, rid)

    def cancel(self, rid):
        run = self.runs.pop(rid, None)
        if run is None:
            self.batch.cancel(rid)
            return
        run.close()
        self.worker.send({"rid": rid, "done": True, "cancelled": True, **run.report()})

    def step(self):
        lines = []
        for rid, run in list(self.runs.items()):
            try:
                fresh = run.step(lambda: self._progress(rid, run))
            except common.WorkerError as e:
                run.close()
                del self.runs[rid]
                # Its cancel was not read yet (a cancel ends the run at once).
                lines.append({"rid": rid, **common.error_line(e.code, e.message), "before_cancel": True})
                continue
            if fresh:
                lines.append({"rid": rid, "delta": fresh})
            if run.finish is not None:
                run.close()
                del self.runs[rid]
                done = {"rid": rid, **common.done_line(run.tps, run.report())}
                lines.append(done)
        if lines:
            self.worker.send_many(lines)
        elif self.runs:
            self._progress(*next(iter(self.runs.items())))
        if self.batch.active():
            self.batch.step()
