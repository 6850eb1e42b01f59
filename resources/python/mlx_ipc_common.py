"""Shared parts of the MLX worker scripts: the protected answer channel, request
checks, model loading and text generation on mlx_lm.

Only the standard library is imported at module level; mlx and mlx_lm are
imported when a model is loaded, after the request has been read.
"""

import json
import math
import os
import sys
import threading
import time


class WorkerError(Exception):
    """A failure answered to the program as one error line with its code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def protect_channel():
    """Keeps stray prints away from the protocol.

    The real standard output is duplicated for the protocol; file descriptor 1
    and sys.stdout then point at standard error, so anything a library prints
    lands in the diagnostics instead of corrupting an answer line. The channel
    takes bytes: send_many encodes each batch of lines once.
    """
    proto_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(proto_fd, "wb")


def send(channel, obj):
    send_many(channel, [obj])


# One encoder for every line: json.dumps with options builds a new one per call.
_encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def send_many(channel, objs):
    """Writes the lines in one flush. Any line but the beat's own counts as
    the running exchange's progress; a reply, error or done line ends the
    beat of the exchange it answers, a stream's by its "rid" (see
    show_progress)."""
    # A lone surrogate (a request may escape one) has no UTF-8 form: it is
    # replaced, so the line is still written and still valid.
    data = "".join([_encode(obj) + "\n" for obj in objs]).encode("utf-8", "replace")
    with _write_lock:
        channel.write(data)
        channel.flush()
        _last_write[0] = time.monotonic()
        # A line of the exchange's own (a stream's text, say) is progress of
        # its own; the beat's repeats are not.
        if _beat["runs"] and threading.current_thread() is not _beat["thread"]:
            _beat["shown"] = _last_write[0]
        for o in objs:
            if isinstance(o, dict) and ("ok" in o or "done" in o):
                _end_beat(_run_key(o.get("rid")))


def send_loaded(channel):
    """Writes one empty line once the model is loaded: the program then bounds
    each further silence by its read time-out instead of the load's bound.
    Readers skip empty lines and JSON allows white space before a value."""
    with _write_lock:
        channel.write(b"\n")
        channel.flush()
        _last_write[0] = time.monotonic()


# The program ends a worker that stays silent for its read time-out (at least
# one second), so a generation that has written nothing for this long says it
# is still running with a {"progress": n} line. Readers skip such lines. It
# and PROMPT_STEP_SECS stay small against that second: a loaded machine can
# make a step several times longer than it was measured.
PROGRESS_INTERVAL = 0.1
# One step can still outlast that second when the machine is busy (a token
# step of a small model has taken 0.9 s on two cores shared with a browser).
# So the last progress line of a running exchange is also repeated by a beat
# thread whenever the channel has been silent for PROGRESS_INTERVAL: MLX lets
# go of the GIL while it computes. Each running exchange (each stream of the
# shared batch, by its "rid") has its own last line; the beat repeats the
# line of the exchange that showed progress last. An exchange's line is
# dropped with its reply, error or done line (send_many), so no line of a
# stream follows its end; all are dropped when the worker waits for its next
# request (stop_beat), and the beat stops by itself once the exchanges have
# shown no progress of their own for BEAT_SPAN, so a step that never ends is
# still left to the read time-out.
BEAT_SPAN = 30.0
_write_lock = threading.RLock()  # every write of the channel; the beat's checks
_last_write = [time.monotonic()]  # when the answer channel was last written
# Under _write_lock: "runs" maps each running exchange (its rid, None for the
# one untagged exchange) to its (send, n), the one that showed progress last at
# the end.
_beat = {"runs": {}, "shown": 0.0, "thread": None}
_beating = threading.Event()  # set while an exchange runs; the idle beat thread waits on it


def _run_key(rid):
    """The beat's key of an exchange: its rid as the request gave it (any JSON
    value; a list or an object is keyed by its text)."""
    return rid if rid is None or isinstance(rid, (str, int, float, bool)) else _encode(rid)


def show_progress(send, n, rid=None):
    """Sends {"progress": n} through `send` when nothing was written for
    PROGRESS_INTERVAL; n is the number of tokens generated so far, rid the
    stream's id when `send` tags its lines with one. The line is also the one
    the beat repeats until the exchange ends."""
    now = time.monotonic()
    with _write_lock:
        runs = _beat["runs"]
        key = _run_key(rid)
        runs.pop(key, None)
        runs[key] = (send, int(n))
        _beat["shown"] = now
        _beating.set()
        if _beat["thread"] is None:
            _beat["thread"] = threading.Thread(target=_beat_loop, name="progress-beat", daemon=True)
            _beat["thread"].start()
        if now - _last_write[0] >= PROGRESS_INTERVAL:
            send({"progress": int(n)})


def stop_beat():
    """Ends the beat: the worker has nothing running."""
    with _write_lock:
        _end_beat(_ALL)


_ALL = object()


def _end_beat(key):  # under _write_lock
    """Drops the line of one exchange, or of every one (_ALL)."""
    runs = _beat["runs"]
    if key is _ALL:
        runs.clear()
    else:
        runs.pop(key, None)
    if not runs:
        _beating.clear()


def _beat_loop():
    while True:
        _beating.wait()
        time.sleep(PROGRESS_INTERVAL / 4)
        # Checked and written under the lock, so no beat follows the line that
        # ends its exchange.
        with _write_lock:
            runs = _beat["runs"]
            if not runs:
                continue
            now = time.monotonic()
            if now - _beat["shown"] > BEAT_SPAN:
                _end_beat(_ALL)
            elif now - _last_write[0] >= PROGRESS_INTERVAL:
                key = next(reversed(runs))
                send, n = runs[key]
                try:
                    send({"progress": n})
                except Exception:  # noqa: BLE001 - a closed channel: the exchange is over
                    _end_beat(key)


def log(msg):
    sys.stderr.write(f"[mlx-worker] {msg}\n")
    sys.stderr.flush()


def prepare_runtime_env(cpu_threads=None):
    # Nothing is ever fetched from a model hub by a worker.
    os.environ["HF_HUB_OFFLINE"] = "1"
    os.environ["TRANSFORMERS_OFFLINE"] = "1"
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    if cpu_threads:
        os.environ["MLX_CPU_THREADS"] = str(int(cpu_threads))


def check_model_path(model_path):
    """Accepts only an existing local model folder; never a hub repository id."""
    if not isinstance(model_path, str) or not model_path.strip():
        raise WorkerError("worker_load", "model_path is missing")
    path = model_path.strip()
    if path.lower().endswith(".gguf"):
        raise WorkerError("gguf_file_mlx_lm", f"GGUF file cannot be loaded by mlx_lm: {path}")
    if not os.path.isdir(path):
        raise WorkerError("worker_load", f"model directory does not exist: {path}")
    names = os.listdir(path)
    if not os.path.isfile(os.path.join(path, "config.json")):
        if any(n.lower().endswith(".gguf") for n in names):
            raise WorkerError("gguf_file_mlx_lm", f"GGUF model folder cannot be loaded by mlx_lm: {path}")
        raise WorkerError("worker_load", f"model directory has no config.json: {path}")
    return os.path.realpath(path)


def is_image_part(f):
    kind = str(f.get("kind", "")).lower()
    mime = str(f.get("mime", "")).lower()
    return kind == "image" or mime.startswith("image/")


def has_images(messages):
    return any(is_image_part(f) for m in messages or [] for f in m.get("files") or [])


def refuse_images():
    """This worker runs text models only."""
    try:
        import mlx_vlm  # noqa: F401
    except ImportError:
        raise WorkerError("missing_mlx_vlm", "mlx_vlm is not installed; images cannot be read")
    raise WorkerError("worker_no_vlm", "this worker runs text models only; images are not supported")


def load_model(model_path, cpu_threads=None):
    prepare_runtime_env(cpu_threads)
    path = check_model_path(model_path)
    try:
        import mlx_lm
    except ImportError as e:
        raise WorkerError("missing_mlx_lm", f"mlx_lm is not installed: {e}")
    try:
        model, tokenizer = mlx_lm.load(path)
    except Exception as e:  # noqa: BLE001 - every load failure is answered
        raise WorkerError("worker_load", f"{type(e).__name__}: {e}")
    return model, tokenizer


def build_prompt(tokenizer, messages):
    conv = [{"role": str(m.get("role", "user")), "content": str(m.get("content", ""))} for m in messages]
    if getattr(tokenizer, "chat_template", None):
        return tokenizer.apply_chat_template(conv, add_generation_prompt=True, tokenize=False)
    return "\n".join(f"{m['role']}: {m['content']}" for m in conv) + "\nassistant:"


def prompt_tokens(tokenizer, prompt):
    add_special = tokenizer.bos_token is None or not prompt.startswith(tokenizer.bos_token)
    return tokenizer.encode(prompt, add_special_tokens=add_special)


def vocab_size(model, tokenizer):
    """The number of rows of the model's output: its logits have that many
    columns. Many checkpoints pad it past the tokenizer's table."""
    size = getattr(getattr(model, "args", None), "vocab_size", None)
    if isinstance(size, int) and size > 0:
        return size
    return len(tokenizer)


def checked_logit_bias(raw_bias, vocab):
    """The bias map with integer ids, or a WorkerError; `vocab` is the number
    of ids that may be named: an id past the logits, or past the tokenizer's
    table, which could not turn it back into text."""
    if not isinstance(raw_bias, dict) or not raw_bias:
        return None
    bias = {}
    for k, v in raw_bias.items():
        key = str(k)
        if not key.isascii() or not key.isdigit():
            raise WorkerError("invalid_logit_bias", "logit_bias keys must be token ids (decimal integers)")
        token = int(key)
        if token >= vocab:
            raise WorkerError(
                "invalid_logit_bias", f"logit_bias token id {token} is outside the model's vocabulary of {vocab} tokens")
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            raise WorkerError("invalid_logit_bias", f"logit_bias value for token {token} is not a finite number")
        bias[token] = float(v)
    return bias


# The greedy sampler restricted to a tokenizer's table, one per table size:
# the shared batch samples its rows in one call only while they share one
# sampler object.
_greedy_within = {}


def within_tokenizer(sampler, rows, known):
    """`sampler` choosing only among the first `known` ids of `rows` logits:
    a padding row past the tokenizer's table is never generated (the
    detokenizer would index past its table and fail the request)."""
    if known >= rows:
        return sampler
    from mlx_lm.sample_utils import greedy_sampler

    if sampler is greedy_sampler and known in _greedy_within:
        return _greedy_within[known]

    def sample(logprobs):
        import mlx.core as mx

        keep = mx.arange(logprobs.shape[-1]) < known
        return sampler(mx.where(keep, logprobs, -math.inf))

    if sampler is greedy_sampler:
        _greedy_within[known] = sample
    return sample


def sampling(req, rows, known):
    """The sampler and logits processors of a request on a model with `rows`
    logits and a tokenizer of `known` ids."""
    from mlx_lm.sample_utils import make_logits_processors, make_sampler

    temp = req.get("temperature")
    top_p = req.get("top_p")
    sampler = make_sampler(temp=float(temp) if temp is not None else 0.0, top_p=float(top_p) if top_p is not None else 0.0)
    bias = checked_logit_bias(req.get("logit_bias"), min(rows, known))
    processors = make_logits_processors(
        logit_bias=bias,
        presence_penalty=req.get("presence_penalty"),
        frequency_penalty=req.get("frequency_penalty"),
    )
    return within_tokenizer(sampler, rows, known), processors


def make_sampling(req, model, tokenizer):
    return sampling(req, vocab_size(model, tokenizer), len(tokenizer))


def kv_options(req, defaults=None):
    """KV-cache options of a request, over the defaults a load line gave."""
    opts = dict(defaults or {})
    for key in ("kv_bits", "kv_group_size", "quantized_kv_start", "max_kv_size"):
        if req.get(key) is not None:
            opts[key] = int(req[key])
    kwargs = {}
    if opts.get("kv_bits"):
        kwargs["kv_bits"] = opts["kv_bits"]
        kwargs["kv_group_size"] = opts.get("kv_group_size") or 64
        if opts.get("quantized_kv_start") is not None:
            kwargs["quantized_kv_start"] = opts["quantized_kv_start"]
    if opts.get("max_kv_size"):
        kwargs["max_kv_size"] = opts["max_kv_size"]
    return kwargs


# Group sizes MLX quantizes with, largest first.
KV_GROUP_SIZES = (128, 64, 32)
_kv_fit_logged = set()


def _config_value(config, name):
    value = config.get(name) if isinstance(config, dict) else getattr(config, name, None)
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else None


def kv_head_sizes(model):
    """The last dimensions of the cached keys and values, as the model's
    configuration gives them (empty when it does not say)."""
    sizes = set()
    args = getattr(model, "args", None)
    text_config = args.get("text_config") if isinstance(args, dict) else getattr(args, "text_config", None)
    for config in (args, text_config):
        if config is None:
            continue
        head = _config_value(config, "head_dim")
        if head is None:
            hidden, heads = _config_value(config, "hidden_size"), _config_value(config, "num_attention_heads")
            head = hidden // heads if hidden and heads and hidden % heads == 0 else None
        nope, rope = _config_value(config, "qk_nope_head_dim"), _config_value(config, "qk_rope_head_dim")
        if nope and rope:
            head = nope + rope
        for size in (head, _config_value(config, "v_head_dim")):
            if size:
                sizes.add(size)
    return sorted(sizes)


def fit_kv_group_size(model, asked):
    """The KV-cache group size to use for `asked`: itself when MLX supports it
    (KV_GROUP_SIZES) and it divides every head size, else the largest of
    KV_GROUP_SIZES that does, else None (no KV quantization). Returns (group size or None, {"asked","used","head_sizes"}
    when it differs from the asked one, else None). Each change is logged once."""
    sizes = kv_head_sizes(model)
    if not sizes or (asked in KV_GROUP_SIZES and all(s % asked == 0 for s in sizes)):
        return asked, None
    used = next((g for g in KV_GROUP_SIZES if all(s % g == 0 for s in sizes)), None)
    if used == asked:
        return asked, None
    fit = {"asked": asked, "used": used, "head_sizes": sizes}
    if (asked, tuple(sizes)) not in _kv_fit_logged:
        _kv_fit_logged.add((asked, tuple(sizes)))
        then = f"using group size {used}" if used else "KV-cache quantization is off"
        log(f"KV-cache group size {asked} does not suit the attention head size {sizes}; {then}")
    return used, fit


def fitted_kv_options(model, req, defaults=None):
    """kv_options with the group size fitted to the model's head size."""
    kwargs = kv_options(req, defaults)
    if "kv_bits" in kwargs:
        used, _ = fit_kv_group_size(model, kwargs["kv_group_size"])
        if used is None:
            for key in ("kv_bits", "kv_group_size", "quantized_kv_start"):
                kwargs.pop(key, None)
        else:
            kwargs["kv_group_size"] = used
    return kwargs


def stop_list(req):
    stops = req.get("stop")
    if not isinstance(stops, list):
        return []
    return [s for s in stops if isinstance(s, str) and s]


def cut_at_stop(text, stops):
    """Text cut before the earliest stop string, and whether one was found."""
    best = None
    for s in stops:
        i = text.find(s)
        if i >= 0 and (best is None or i < best):
            best = i
    return (text, False) if best is None else (text[:best], True)


def held_back(text, stops):
    """How many trailing characters might still become a stop string."""
    keep = 0
    for s in stops:
        for n in range(min(len(s) - 1, len(text)), 0, -1):
            if text.endswith(s[:n]):
                keep = max(keep, n)
                break
    return keep


# The most prompt tokens one reading step takes (mlx_lm's own prefill step),
# and how long a step is meant to take: a few times less than the smallest
# read time-out, which a loaded machine may stretch a step towards, yet long
# enough that the model's cost per call stays a small part of each step.
PROMPT_STEP_MAX = 2048
PROMPT_STEP_SECS = 0.2


# How many prompt tokens a second each loaded model has read, by id(model):
# the speed of the largest step of the prompt it read last.
_reading_speed = {}


def reading_speed(model):
    """The model's last measured reading speed in tokens per second, or None."""
    return _reading_speed.get(id(model))


def step_tokens(model, step_max=PROMPT_STEP_MAX):
    """The prompt tokens one step of about PROMPT_STEP_SECS takes at the
    model's last measured speed; 0 before any was measured."""
    speed = reading_speed(model)
    return min(int(step_max), int(speed * PROMPT_STEP_SECS)) if speed else 0


class PromptReader:
    """Reads all but the last of a prompt's tokens into a cache, one step at a
    time: the last token is the first generation step's input. The first step
    is sized from the model's last measured reading speed (one token before any
    was measured), each later one from the last, to take about
    PROMPT_STEP_SECS, so neither a long prompt nor a slow model is a long
    silence, and a running generation waits one step at most between two of its
    tokens; a short prompt is one step. `kv` holds a request's KV options
    (kv_bits, kv_group_size, quantized_kv_start): the cache is quantized as
    generation would."""

    def __init__(self, model, cache, tokens, kv=None, step_max=PROMPT_STEP_MAX):
        self.model = model
        self.cache = cache
        self.tokens = list(tokens)
        self.read = 0  # tokens already in the cache
        self.step_max = max(1, int(step_max))
        self.size = max(1, step_tokens(model, self.step_max))
        self.largest = 0  # the largest step so far, whose speed is kept
        self.kv = kv if (kv or {}).get("kv_bits") else None

    def done(self):
        return len(self.tokens) - self.read <= 1

    def rest(self):
        """The tokens generation still has to take: the last one, once done."""
        return self.tokens[self.read:]

    def step(self):
        import mlx.core as mx

        n = min(self.size, len(self.tokens) - self.read - 1)
        if n <= 0:
            return
        started = time.monotonic()
        self.model(mx.array(self.tokens[self.read:self.read + n])[None], cache=self.cache)
        if self.kv is not None:
            from mlx_lm.generate import DEFAULT_QUANTIZED_KV_START, maybe_quantize_kv_cache

            maybe_quantize_kv_cache(self.cache, self.kv.get("quantized_kv_start", DEFAULT_QUANTIZED_KV_START),
                                    self.kv.get("kv_group_size", 64), self.kv["kv_bits"])
        mx.eval([c.state for c in self.cache])
        mx.clear_cache()
        spent = max(time.monotonic() - started, 1e-6)
        self.read += n
        self.size = max(1, min(self.step_max, 4 * n, int(n * PROMPT_STEP_SECS / spent)))
        if n >= self.largest:  # a small step's speed is mostly the cost of the call
            self.largest = n
            _reading_speed[id(self.model)] = n / spent

    def read_all(self, on_step, left=lambda: False):
        """Reads every step, calling on_step() after each; answers rest(), or
        None once left() says the prompt's caller has gone (asked before each
        step, so a long prompt nobody waits for stops being read)."""
        while not self.done():
            if left():
                return None
            self.step()
            on_step()
        return self.rest()


def seeing_prompt(processors, prefix):
    """The logits processors with the prompt tokens read before generation
    put in front of the tokens they see, as if generation had read them:
    penalties look at the tokens before the current one."""
    if not processors or not prefix:
        return processors
    import mlx.core as mx

    head = mx.array(prefix)
    return [lambda tokens, logits, p=p: p(mx.concatenate([head, tokens]), logits) for p in processors]


def generate(model, tokenizer, req, on_delta=None, kv_defaults=None, reuse=None, on_progress=None):
    """Runs one generation; returns (text, generation_tps, report), the report
    being the optional reply members finish_reason ("stop" or "length"),
    prompt_tokens and completion_tokens.

    on_delta receives each visible piece as it is produced (stop strings are
    held back until they cannot match any more). on_progress, when given, is
    called with the number of tokens generated so far before the prompt is
    read, after every step of reading it (PromptReader) and after every
    token (see show_progress). reuse, when given, supplies a
    kept KV cache of the prompt's prefix and takes the cache back at the end
    (mlx_ipc_prompt_cache.Reuse).
    """
    import mlx.core as mx
    from mlx_lm import stream_generate

    messages = req.get("messages") or []
    if has_images(messages):
        refuse_images()
    max_tokens = int(req.get("max_tokens") or 256)
    if req.get("mlx_random_seed") is not None:
        mx.random.seed(int(req["mlx_random_seed"]) % (2**32))
    sampler, processors = make_sampling(req, model, tokenizer)
    stops = stop_list(req)
    prompt = prompt_tokens(tokenizer, build_prompt(tokenizer, messages))
    kv = fitted_kv_options(model, req, kv_defaults)
    if reuse is not None and (kv or processors):
        reuse = None  # a quantized or bounded cache, or penalties over earlier tokens
    feed, cache = (prompt, None) if reuse is None else reuse.begin(model, prompt)
    if on_progress is not None:
        on_progress(0)
        if cache is None:
            from mlx_lm.models.cache import make_prompt_cache

            cache = make_prompt_cache(model, max_kv_size=kv.get("max_kv_size"))
        feed = PromptReader(model, cache, feed, kv).read_all(lambda: on_progress(0))
        processors = seeing_prompt(processors, prompt[:len(prompt) - len(feed)])
    text, emitted = "", 0
    finish, tps, generated = None, None, 0
    for r in stream_generate(
        model,
        tokenizer,
        feed,
        max_tokens=max_tokens,
        sampler=sampler,
        logits_processors=processors or None,
        prompt_cache=cache,
        **kv,
    ):
        if reuse is not None:
            reuse.saw(r.token)
        text += r.text
        tps = r.generation_tps
        finish = r.finish_reason
        generated = r.generation_tokens
        cut, stopped = cut_at_stop(text, stops)
        if stopped:
            text, finish = cut, "stop"
        safe = len(text) if stopped or finish else len(text) - held_back(text, stops)
        if on_delta and safe > emitted:
            on_delta(text[emitted:safe])
            emitted = safe
        if stopped:
            break
        if on_progress is not None:
            on_progress(generated)
    report = {"finish_reason": finish or "stop", "prompt_tokens": len(prompt), "completion_tokens": generated}
    if reuse is not None:
        report.update(reuse.end())
    return text, tps, report


def batch_generate(model, tokenizer, req, kv_defaults=None, stats=None, on_progress=None, cancelled=None):
    """Generates every item of a batch line on mlx_lm's BatchGenerator;
    returns [{"id", "ok", "text", "finish_reason", "prompt_tokens",
    "completion_tokens"}] in item order. Each generator's statistics are
    appended to `stats` when a list is given. on_progress, when given, is
    called before and after every step of reading a prompt (see _generate_rows)
    and with the number of steps run so far after every generation step.
    cancelled(item id), when given, is asked between steps: an item it names
    stops there (its prompt is not read, or not read further, or it leaves the
    generator) and comes back empty, its caller gone ("finish_reason"
    "cancelled", "completion_tokens" what it had generated)."""
    items = req.get("items")
    if not isinstance(items, list) or not items:
        raise WorkerError("worker_batch", "items is empty")
    shared_prefix = req.get("shared_prefix_messages") or []
    stops = stop_list(req)
    extra = {}
    for key in ("prefill_batch_size", "completion_batch_size", "prefill_step_size"):
        if req.get(key):
            extra[key] = int(req[key])
    kv = kv_options(req, kv_defaults)
    if "max_kv_size" in kv:
        extra["max_kv_size"] = kv["max_kv_size"]

    # Items with the same sampling settings share one batch.
    groups = {}
    for index, item in enumerate(items):
        messages = shared_prefix + (item.get("messages") or [])
        if has_images(messages):
            refuse_images()
        temp = item.get("temperature", req.get("temperature"))
        top_p = item.get("top_p", req.get("top_p"))
        groups.setdefault((temp, top_p), []).append((index, item, messages))

    results = [None] * len(items)
    progress = on_progress or (lambda n: None)
    steps = [0]
    for (temp, top_p), members in groups.items():
        sampling_req = dict(req, temperature=temp, top_p=top_p)
        sampler, processors = make_sampling(sampling_req, model, tokenizer)
        prompts = [prompt_tokens(tokenizer, build_prompt(tokenizer, m)) for _, _, m in members]
        max_tokens = [int(item.get("max_tokens") or 256) for _, item, _ in members]
        ids_of = [str(item.get("id", "")) for _, item, _ in members]
        left = (lambda row: cancelled(ids_of[row])) if cancelled else (lambda row: False)
        token_ids = _generate_rows(model, tokenizer, prompts, max_tokens, sampler, processors, extra, stats,
                                   progress, steps, left)
        for row, ((index, _, _), prompt, limit, ids) in enumerate(zip(members, prompts, max_tokens, token_ids)):
            # A sequence ended by the end-of-sequence token leaves that token
            # out of its ids; the single generation counts it.
            # A row that left before its prompt was read has no ids at all.
            cancelled_row = ids is None or left(row)
            ids = ids or []
            length = len(ids) >= limit
            finish = "cancelled" if cancelled_row else "length" if length else "stop"
            results[index] = {
                "text": "" if cancelled_row else cut_at_stop(tokenizer.decode(ids), stops)[0],
                "finish_reason": finish,
                "prompt_tokens": len(prompt),
                "completion_tokens": len(ids) if length or finish == "cancelled" else len(ids) + 1,
            }
    return [{"id": str(item.get("id", "")), "ok": True, **results[i]} for i, item in enumerate(items)]


def _generate_rows(model, tokenizer, prompts, max_tokens, sampler, processors, extra, stats, progress, steps,
                   left=lambda row: False):
    """The generated token ids of each prompt, on one BatchGenerator. Prompts
    short enough to be read together within one reading step at the model's
    known speed are read by the generator in one batched call; every other
    one is read into its own cache in steps first (PromptReader). Then all
    generate together; the reading in steps counts in the generator's
    statistics. A row that left(row) names before its prompt is read, or
    between two steps of reading it, gets None; one that it names while
    generating leaves the generator with the ids it has."""
    from mlx_lm.generate import BatchGenerator
    from mlx_lm.models.cache import make_prompt_cache

    step_max = extra.get("prefill_step_size") or PROMPT_STEP_MAX
    caches, rests, seen, stepped = [], [], [], []
    gen = BatchGenerator(model, stop_tokens=[[t] for t in tokenizer.eos_token_ids], sampler=sampler,
                         logits_processors=processors or None, **extra)
    batch_stats = None
    try:
        started = time.perf_counter()
        progress(steps[0])
        live = [row for row in range(len(prompts)) if not left(row)]
        together = [live[i] for i in _read_together([prompts[row] for row in live], step_tokens(model, step_max))]
        for row in live:
            if row in together or left(row):
                continue
            reader = PromptReader(model, make_prompt_cache(model, extra.get("max_kv_size")), prompts[row],
                                  step_max=step_max)
            rest = reader.read_all(lambda: progress(steps[0]), lambda row=row: left(row))
            if rest is None:
                continue
            rests.append(rest)
            caches.append(reader.cache)
            # Penalties see the tokens of the prompt already in the cache.
            seen.append(prompts[row][:reader.read] if processors else [])
            stepped.append(row)
        read_time = time.perf_counter() - started
        row_of = {}
        if stepped:
            for row, uid in zip(stepped, gen.insert(rests, [max_tokens[row] for row in stepped], caches=caches,
                                                    all_tokens=seen)):
                row_of[uid] = row
        together = [row for row in together if not left(row)]
        if together:
            for row, uid in zip(together, gen.insert([prompts[row] for row in together],
                                                     [max_tokens[row] for row in together])):
                row_of[uid] = row
        uids = list(row_of)
        tokens = {uid: [] for uid in uids}
        running = set(uids)
        with gen.stats() as batch_stats:
            while running and (responses := gen.next_generated()):
                steps[0] += 1
                progress(steps[0])
                for r in responses:
                    if r.finish_reason is not None:
                        running.discard(r.uid)
                    if r.finish_reason != "stop":
                        tokens[r.uid].append(r.token)
                gone = [uid for uid in running if left(row_of[uid])]
                if gone:
                    gen.remove(gone)
                    running.difference_update(gone)
    finally:
        gen.close()
    if stats is not None and batch_stats is not None:
        batch_stats.prompt_tokens += sum(len(prompts[row]) - len(r) for row, r in zip(stepped, rests))
        batch_stats.prompt_time += read_time
        batch_stats.wall_time += read_time
        stats.append(batch_stats)
    by_row = {row: tokens[uid] for uid, row in row_of.items()}
    return [by_row.get(row) for row in range(len(prompts))]


def _read_together(prompts, budget):
    """The indexes of the shortest prompts whose batched reading (each padded
    to the longest of them) fits `budget` tokens: the generator reads them in
    one call, no longer than one reading step."""
    chosen = []
    for i in sorted(range(len(prompts)), key=lambda i: len(prompts[i])):
        if (len(chosen) + 1) * len(prompts[i]) > budget:
            break
        chosen.append(i)
    return sorted(chosen)


def batch_stats_json(stats):
    """The statistics of the mlx_lm calls of one batch line, added up: token
    counts and times summed, rates over the summed times, the peak memory
    the largest."""
    prompt_tokens = sum(s.prompt_tokens for s in stats)
    prompt_time = sum(s.prompt_time for s in stats)
    generation_tokens = sum(s.generation_tokens for s in stats)
    generation_time = sum(s.generation_time for s in stats)
    return {
        "calls": len(stats),
        "prompt_tokens": prompt_tokens,
        "prompt_tps": round(prompt_tokens / prompt_time, 3) if prompt_time > 0 else 0.0,
        "generation_tokens": generation_tokens,
        "generation_tps": round(generation_tokens / generation_time, 3) if generation_time > 0 else 0.0,
        "peak_memory_gb": round(max((s.peak_memory for s in stats), default=0.0), 3),
    }


def done_line(tps, report):
    """The closing line of a streamed generation."""
    done = {"done": True, **report}
    if tps is not None:
        done["generation_tps"] = float(tps)
    return done


def error_line(code, message):
    return {"ok": False, "error": str(message), "error_code": code}


def now():
    return time.perf_counter()
