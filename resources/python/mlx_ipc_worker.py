"""Resident MLX worker: keeps one model loaded and answers one JSON line per
request line on standard input.

  {"op":"ping"}                      -> {"ok":true}
  {"op":"load", "model_path", ...}   -> {"ok":true,"reserve_target_mb",...} or an error line
  {"op":"generate", ...}             -> one reply line, or NDJSON deltas then a done line
  {"op":"batch_generate", ...}       -> {"ok":true,"results":[{"id","ok","text",...},...]}

Reply lines, done lines and batch rows also carry "finish_reason" ("stop" or
"length"), "prompt_tokens" and "completion_tokens".
  {"op":"shutdown"}                  -> exits

  {"op":"cancel_rows","batch_id":B,"ids":[...]} -> no reply; the rows of the
      batch_generate line that carries "batch_id":B leave it at its next step
      (or never start) and come back empty (their callers have gone). A cancel
      read before its batch line is taken up waits for that batch (a few such
      batches are remembered); a cancel for a batch that has ended is ignored.

Streamed requests that carry a request id share one generation batch:
  {"op":"generate","stream":true,"rid":R, ...} -> {"rid":R,"delta":...} lines,
      then {"rid":R,"done":true,...} or {"rid":R,"ok":false,"error",...}
  {"op":"cancel","rid":R}            -> the request leaves the batch at the next
      step and is answered {"rid":R,"done":true,"cancelled":true,...}; an
      error line of a batched request always comes before its cancel was
      read (a cancel read ends the request) and says so ("before_cancel":true)
A request's prompt is read a step at a time (each sized to take about a fifth
of a second; short prompts that came together are read in one such time)
between the generation steps of the requests already running, so a long
prompt holds none of them back by more than one step; it then joins the
running batch. Lines of different requests interleave, each tagged with
its id. A failure that belongs to one request (reading its prompt,
turning its token into text) ends that request with its error line; the
others run on. A request alone is decoded by
itself (a batch of one costs more per step) and moves into the batch, with
what it has computed, when another joins. A cancel for a request that has
already ended is ignored.

Requests that carry "alone":true with their "rid" run by themselves: the
blocking generate, and a stream the shared batch cannot take (a quantized
or bounded KV cache, a fixed seed). Every line of such a request carries its
"rid", and {"op":"cancel","rid":R} ends it between two steps (or before it
starts) with one terminal line {"rid":R,"ok":false,"error_code":"cancelled",
"cancelled":true,...} in place of its answer. An error it met before it
read the cancel is still its answer, marked "before_cancel":true.

A vision-language checkpoint loaded with the "vlm" or "auto" profile goes
through mlx_vlm and takes image attachments (mlx_ipc_vlm); a text model
answers them "worker_no_vlm".

While a generation runs and has written nothing for a moment, the worker
writes {"progress": n} (tagged with "rid" in the shared batch), n being the
tokens generated so far: the program reads a silent worker as a hung one.
Readers skip these lines; the reply or the done line still ends the answer.

Every failed request is answered with exactly one
{"ok":false,"error":...,"error_code":...} line and the worker keeps serving.
Diagnostics go to standard error; stray prints of libraries never reach the
answer channel. The worker exits 0 on shutdown or at the end of its input.
"""

import contextlib
import json
import os
import queue
import sys
import threading
import time

import mlx_ipc_common as common
import mlx_ipc_vlm as vlm
from mlx_ipc_cancels import RidCancels
from mlx_ipc_prompt_cache import PromptCache, Reuse, limit_from_env

# Why nothing is reserved on the CPU backend; pages key their own words on the
# code and keep the text for older readers.
CPU_RESERVE_REASON = "the CPU backend has no wired memory to reserve"
CPU_RESERVE_CODE = "cpu_no_wired_memory"


class Worker:
    def __init__(self, channel):
        self.channel = channel
        self.model = None
        self.tokenizer = None
        self.vlm = None  # the model when loaded through mlx_vlm
        self.kv_defaults = {}
        self.prompt_cache = PromptCache(limit_from_env())

    def send(self, obj):
        common.send(self.channel, obj)

    def send_many(self, objs):
        common.send_many(self.channel, objs)

    def load(self, req):
        profile = str(req.get("load_profile") or "text").lower()
        self.model, self.tokenizer, self.vlm = None, None, None
        self.prompt_cache.clear()
        if vlm.wants_vlm(profile, req.get("model_path")):
            self.vlm = vlm.load(req.get("model_path"))
        else:
            self.model, self.tokenizer = common.load_model(req.get("model_path"))
        self.kv_defaults = {k: req[k] for k in ("kv_bits", "kv_group_size", "quantized_kv_start") if req.get(k) is not None}
        reply = {"ok": True, "load_profile": profile, **kv_fit_member(self.model, self.kv_defaults)}
        reserve = req.get("reserve_mb")
        if isinstance(reserve, int) and reserve > 0:
            reply["reserve_target_mb"] = reserve
            reply["reserve_allocated_mb"] = 0
            reply["reserve_error"] = CPU_RESERVE_REASON
            reply["reserve_error_code"] = CPU_RESERVE_CODE
        return reply

    def require_model(self):
        if self.model is None and self.vlm is None:
            raise common.WorkerError("worker_load", "no model is loaded")

    def generate(self, req):
        rid = req.get("rid") if req.get("alone") is True else None
        if rid is None:
            return self._generate(req, self.send, self.progress)
        send = lambda obj: self.send(tagged(rid, obj))  # noqa: E731

        def progress(n):
            # Called before the prompt is read, between its steps and after
            # every token: a cancel ends the request at the next of these.
            if ALONE_CANCELS.has(rid):
                raise Cancelled()
            common.show_progress(send, n, rid)

        try:
            self._generate(req, send, progress)
        except Cancelled:
            send({**common.error_line("cancelled", "the caller cancelled the request"), "cancelled": True})
        except Exception as e:  # noqa: BLE001 - every failure gets its one terminal line
            # A failure met before the cancel was read is the request's own
            # answer, already on its way: it says so, and a program that sent
            # a cancel meanwhile knows the worker is still in step.
            line = failure_line(e)
            if not ALONE_CANCELS.has(rid):
                line["before_cancel"] = True
            send(line)
        finally:
            ALONE_CANCELS.forget(rid)

    def _generate(self, req, send, progress):
        self.require_model()
        if self.vlm is not None:
            return vlm.answer(send, self.vlm, req, self.kv_defaults, progress)
        if common.has_images(req.get("messages")):
            common.refuse_images()
        if req.get("stream") is True:
            on_delta = lambda piece: send({"delta": piece})  # noqa: E731
            _, tps, report = common.generate(
                self.model, self.tokenizer, req, on_delta, self.kv_defaults, Reuse(self.prompt_cache), progress)
            send(common.done_line(tps, report))
        else:
            text, _, report = common.generate(
                self.model, self.tokenizer, req, None, self.kv_defaults, Reuse(self.prompt_cache), progress)
            send({"ok": True, "text": text, **report})

    def progress(self, n):
        common.show_progress(self.send, n)

    def batch_generate(self, req):
        self.require_model()
        stats = []
        batch_id = req.get("batch_id")
        CANCELLED_ROWS.begin(batch_id)
        cancelled = lambda item_id: CANCELLED_ROWS.has(batch_id, item_id)  # noqa: E731
        if self.vlm is not None:
            results = vlm.batch_generate(self.vlm, req, self.kv_defaults, stats, self.progress, cancelled)
        else:
            results = common.batch_generate(self.model, self.tokenizer, req, self.kv_defaults, stats, self.progress,
                                            cancelled=cancelled)
        self.send({"ok": True, "results": results, "batch_stats": common.batch_stats_json(stats)})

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


def kv_fit_member(model, kv_defaults):
    """{"kv_fit": {...}} when the load line's KV group size does not suit the
    model's head size and generation will use another (or none), else {}."""
    if not kv_defaults.get("kv_bits"):
        return {}
    _, fit = common.fit_kv_group_size(model, int(kv_defaults.get("kv_group_size") or 64))
    return {"kv_fit": fit} if fit else {}


class BatchedRequest:
    """One request riding the shared generation batch."""

    def __init__(self, rid, req, prompt, stops):
        self.rid = rid
        self.prompt_len = len(prompt)
        self.max_tokens = int(req.get("max_tokens") or 256)
        self.stops = stops
        self.detokenizer = None
        self.text = ""
        self.emitted = 0
        self.generated = 0
        self.tokens = list(prompt)  # what its cache will hold: the prompt, then each generated token
        self.cached = 0  # prompt tokens taken from a kept cache
        self.keeps = False  # whether its cache is kept when it ends


class SoloRun:
    """A streamed request alone in the worker, decoded by mlx_lm's generate_step:
    a batch of one costs more per step. It moves into the batch when another
    request joins."""

    def __init__(self, entry, prompt, sampler, cache, tokens):
        self.entry = entry
        self.prompt = prompt
        self.sampler = sampler
        self.cache = cache
        self.tokens = tokens
        self.last = None  # the last token handed out; generate_step has already fed it


class Reading:
    """A streamed request whose prompt is still being read into its own cache,
    a step at a time between the generation steps of the others."""

    def __init__(self, entry, reader, sampler, processors):
        self.entry = entry
        self.reader = reader
        self.sampler = sampler
        self.processors = processors


def plain_cache(cache):
    """Whether every layer's cache is a plain KV cache: the lone request's
    cache must be cut back by a token when it moves into the batch."""
    from mlx_lm.models.cache import KVCache

    return all(type(c) is KVCache for c in cache)


class StreamBatch:
    """Continuous batching of tagged streamed requests over mlx_lm's BatchGenerator."""

    def __init__(self, worker):
        self.worker = worker
        self.generator = None
        self.by_uid = {}
        self.uid_of = {}
        self.solo = None
        self.reading = []  # requests reading their prompts, in the order they came

    def active(self):
        return bool(self.by_uid) or self.solo is not None or bool(self.reading)

    def entries(self):
        """Every request still running."""
        return (list(self.by_uid.values()) + ([self.solo.entry] if self.solo else [])
                + [r.entry for r in self.reading])

    def reset(self):
        if self.solo is not None:
            self.solo.tokens.close()
        self.generator, self.by_uid, self.uid_of, self.solo, self.reading = None, {}, {}, None, []

    def _generator(self):
        if self.generator is None:
            from mlx_lm.generate import BatchGenerator

            tok = self.worker.tokenizer
            self.generator = BatchGenerator(self.worker.model, stop_tokens=[[t] for t in tok.eos_token_ids])
        return self.generator

    def join(self, rid, req):
        """Takes a request in: its prompt is read a step at a time by step()."""
        self.worker.require_model()
        if common.has_images(req.get("messages")):
            raise common.WorkerError("resident_no_images", "the resident worker was loaded without image support")
        model, tok = self.worker.model, self.worker.tokenizer
        sampler, processors = common.make_sampling(req, model, tok)
        prompt = common.prompt_tokens(tok, common.build_prompt(tok, req.get("messages") or []))
        entry = BatchedRequest(rid, req, prompt, common.stop_list(req))
        entry.detokenizer = tok.detokenizer
        entry.detokenizer.reset()
        kept, feed = self._kept(entry, prompt, processors)
        if kept is None:
            from mlx_lm.models.cache import make_prompt_cache

            kept = make_prompt_cache(model)
        self.reading.append(Reading(entry, common.PromptReader(model, kept, feed), sampler, processors or []))
        self._progress(entry)

    def _progress(self, entry):
        common.show_progress(lambda line: self.worker.send({"rid": entry.rid, **line}), entry.generated, entry.rid)

    def _read_step(self):
        """Reads one step of the first waiting prompt; a prompt read to its
        last token starts generating: alone, or in the batch."""
        reading = self.reading[0]
        with self._own(reading.entry):
            self._read_step_of(reading)

    def _read_step_of(self, reading):
        reader = reading.reader
        reader.step()
        if not reader.done():
            self._progress(reading.entry)
            return
        self.reading.pop(0)
        rest = reader.rest()
        if self.solo is None and not self.by_uid and not reading.processors and plain_cache(reader.cache):
            import mlx.core as mx
            from mlx_lm.generate import generate_step

            entry = reading.entry
            tokens = generate_step(
                mx.array(rest), self.worker.model, max_tokens=entry.max_tokens, sampler=reading.sampler,
                prompt_cache=reader.cache)
            self.solo = SoloRun(entry, rest, reading.sampler, reader.cache, tokens)
            return
        self._solo_to_batch()
        # Penalties see the tokens of the prompt already in the cache.
        seen = reader.tokens[:reader.read] if reading.processors else []
        self._insert(reading.entry, rest, reader.cache, reading.sampler, reading.processors, seen)

    def _kept(self, entry, prompt, processors):
        """A kept cache of the prompt's prefix and the tokens still to run.
        Penalties look at the earlier tokens: such requests run in full."""
        store = self.worker.prompt_cache
        if processors or store.limit <= 0:
            return None, prompt
        entry.keeps = True
        kept, feed = store.take(prompt)
        entry.cached = len(prompt) - len(feed)
        return kept, feed

    def _keep(self, entry, cache):
        if entry.keeps and cache is not None:
            self.worker.prompt_cache.put(entry.tokens, cache)

    def _insert(self, entry, prompt, cache, sampler, processors, seen=()):
        remaining = entry.max_tokens - entry.generated
        (uid,) = self._generator().insert(
            [prompt], [remaining], caches=[cache], all_tokens=[list(seen)],
            samplers=[sampler], logits_processors=[processors])
        self.by_uid[uid] = entry
        self.uid_of[entry.rid] = uid

    def _solo_to_batch(self):
        """Moves the lone request into the batch with what it has computed: its
        cache less the last token handed out, which goes in as its prompt."""
        solo, self.solo = self.solo, None
        if solo is None:
            return
        with self._own(solo.entry):
            solo.tokens.close()
            if solo.last is None:  # nothing has run yet: the cache is as it was handed in
                self._insert(solo.entry, solo.prompt, solo.cache, solo.sampler, [])
                return
            from mlx_lm.models.cache import trim_prompt_cache

            trim_prompt_cache(solo.cache, 1)
            self._insert(solo.entry, [solo.last], solo.cache, solo.sampler, [])

    def _drop(self, rid, in_generator=True):
        """Takes the request out of wherever it runs; its entry, or None when
        it runs nowhere. `in_generator` False: the generator has let it go."""
        reading = next((r for r in self.reading if r.entry.rid == rid), None)
        if reading is not None:
            self.reading.remove(reading)
            return reading.entry
        if self.solo is not None and self.solo.entry.rid == rid:
            solo, self.solo = self.solo, None
            solo.tokens.close()
            return solo.entry
        uid = self.uid_of.pop(rid, None)
        if uid is None:
            return None
        entry = self.by_uid.pop(uid)
        if in_generator:
            self.generator.remove([uid])
        return entry

    def cancel(self, rid):
        entry = self._drop(rid)
        if entry is not None:
            self.worker.send({"rid": rid, "done": True, "cancelled": True, **self._report(entry, "stop")})

    def _failed(self, entry, e, in_generator=True):
        """Ends one request that failed on its own (its prompt, its token, its
        move into the batch) with its error line; the others run on."""
        try:
            self._drop(entry.rid, in_generator)
        finally:
            # Its cancel, if one comes, finds it ended: the error is its answer.
            self.worker.send(tagged(entry.rid, {**failure_line(e), "before_cancel": True}))

    @contextlib.contextmanager
    def _own(self, entry):
        """A failure inside ends `entry` only."""
        try:
            yield
        except Exception as e:  # noqa: BLE001 - the request ends, the batch runs on
            self._failed(entry, e)

    def _report(self, entry, finish):
        return {"finish_reason": finish, "prompt_tokens": entry.prompt_len, "completion_tokens": entry.generated,
                "cached_tokens": entry.cached}

    def _advance(self, entry, token, finish_reason, lines):
        """Takes one generated token of `entry` (a stop token is counted, not
        shown); answers how the request ended, or None."""
        entry.generated += 1
        entry.tokens.append(int(token))
        if finish_reason != "stop":
            entry.detokenizer.add_token(token)
        if finish_reason is not None:
            entry.detokenizer.finalize()
        entry.text += entry.detokenizer.last_segment
        cut, stopped = common.cut_at_stop(entry.text, entry.stops)
        finish = finish_reason
        if stopped:
            entry.text, finish = cut, "stop"
        safe = len(entry.text) if finish else len(entry.text) - common.held_back(entry.text, entry.stops)
        if safe > entry.emitted:
            lines.append({"rid": entry.rid, "delta": entry.text[entry.emitted:safe]})
            entry.emitted = safe
        return finish

    def _solo_step(self):
        with self._own(self.solo.entry):
            self._solo_step_of(self.solo)

    def _solo_step_of(self, solo):
        entry = solo.entry
        token, _ = next(solo.tokens)
        solo.last = token
        if token in self.worker.tokenizer.eos_token_ids:
            reason = "stop"
        elif entry.generated + 1 >= entry.max_tokens:
            reason = "length"
        else:
            reason = None
        lines = []
        finish = self._advance(entry, token, reason, lines)
        if finish:
            solo.tokens.close()
            self.solo = None
            self._keep(entry, solo.cache)
            lines.append({"rid": entry.rid, "done": True, **self._report(entry, finish)})
        if lines:
            self.worker.send_many(lines)
        else:
            self._progress(entry)

    def step(self):
        """Runs one generation step, sending what it produced in one write,
        then reads waiting prompts for about one reading step's time: one
        step of a long prompt, or many short prompts whole, which then start
        generating together."""
        if self.solo is not None:
            self._solo_step()
        elif self.by_uid:
            self._batch_step()
        started = time.monotonic()
        while self.reading:
            self._read_step()
            if time.monotonic() - started >= common.PROMPT_STEP_SECS / 2:
                break

    def _batch_step(self):
        _, responses = self.generator.next()
        lines, ended = [], []
        for r in responses:
            entry = self.by_uid.get(r.uid)
            if entry is None:
                continue
            try:
                finish = self._advance(entry, r.token, r.finish_reason, lines)
            except Exception as e:  # noqa: BLE001 - this request ends, the others run on
                self._failed(entry, e, in_generator=r.finish_reason is None)
                continue
            if finish:
                ended.append((r.uid, entry, finish, r.finish_reason is None, r.prompt_cache))
        for uid, entry, finish, early, cache in ended:
            if early:  # a stop string ended it before the generator did
                cache, _ = self.generator.remove([uid], return_prompt_caches=True).get(uid, (None, None))
            self._keep(entry, cache)
            del self.by_uid[uid]
            del self.uid_of[entry.rid]
            lines.append({"rid": entry.rid, "done": True, **self._report(entry, finish)})
        if lines:
            self.worker.send_many(lines)
        elif self.by_uid:
            self._progress(next(iter(self.by_uid.values())))


class CancelledRows:
    """The rows of batch_generate lines whose callers have gone. Filled by the
    reading thread (the main thread is busy with the batch), read by the
    batch between its steps.

    The reading thread takes a cancel as soon as it reads it, which may be
    before the main thread takes up the batch line it names (the program
    writes the cancel right after the line, often in the same read). Such a
    cancel is kept for its batch id until that batch begins; only the latest
    EARLY batch ids are kept, so cancels of batches that ended cost nothing
    for long."""

    EARLY = 8
    ROWS = 256  # row ids kept per batch; a batch has far fewer rows

    def __init__(self):
        self.lock = threading.Lock()
        self.batch_id = None
        self.ids = set()
        self.early = {}  # batch id -> row ids, for batches not begun yet

    def begin(self, batch_id):
        with self.lock:
            early = self.early.pop(batch_id, set()) if named(batch_id) else set()
            self.batch_id, self.ids = batch_id, early

    def add(self, batch_id, ids):
        if not named(batch_id):
            return
        ids = [str(i) for i in ids[:self.ROWS]]
        with self.lock:
            if batch_id == self.batch_id:
                self.ids.update(ids)
                return
            self.early.setdefault(batch_id, set()).update(ids)
            while len(self.early) > self.EARLY:
                del self.early[next(iter(self.early))]

    def has(self, batch_id, item_id):
        with self.lock:
            return named(batch_id) and batch_id == self.batch_id and str(item_id) in self.ids


def named(batch_id):
    """Whether a batch id can name a batch: the program sends a text."""
    return isinstance(batch_id, (str, int)) and not isinstance(batch_id, bool)


CANCELLED_ROWS = CancelledRows()


class Cancelled(Exception):
    """Ends a request that runs alone: its caller has gone."""


# Cancels of the request that runs alone; a cancel line still goes on to the
# batch, which owns the other rids.
ALONE_CANCELS = RidCancels()


def take_row_cancel(raw):
    """True when the line is a cancel_rows line, which is then recorded here."""
    if b"cancel_rows" not in raw:
        return False
    try:
        req = json.loads(raw.decode("utf-8"))
    except ValueError:
        return False
    if not isinstance(req, dict) or req.get("op") != "cancel_rows":
        return False
    ids = req.get("ids")
    CANCELLED_ROWS.add(req.get("batch_id"), ids if isinstance(ids, list) else [])
    return True


def read_lines(inbox):
    """Feeds request lines to the main loop; None marks the end of the input.

    The lines of one read go in as one list: streams written together are all
    taken in before the next step, so they start generating together.

    Reads the descriptor itself: a thread blocked inside sys.stdin's buffered
    reader would abort the interpreter at exit.
    """
    pending = b""
    while True:
        try:
            chunk = os.read(0, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        lines = [line for line in lines if not take_row_cancel(line)]
        for line in lines:
            ALONE_CANCELS.note(line)
        if lines:
            inbox.put(lines)
    if pending:
        inbox.put([pending])
    inbox.put(None)


def handle_line(worker, batch, raw):
    """Answers one request line; False on shutdown."""
    rid = None
    try:
        req = parse_request(raw)
        if req is None:
            return True
        if not isinstance(req, dict):
            raise common.WorkerError("ipc_error", "request is not a JSON object")
        op = req.get("op")
        if op == "shutdown":
            return False
        if op == "cancel_rows":  # a cancel the reading thread did not take: nothing to answer
            return True
        rid = req.get("rid")
        if rid is not None and op == "cancel":
            batch.cancel(rid)
        elif rid is not None and op == "generate" and req.get("stream") is True and req.get("alone") is not True:
            batch.join(rid, req)
        else:
            if not (op == "generate" and req.get("alone") is True):
                rid = None
            if op == "load":
                batch.reset()
            worker.handle(req)
    except Exception as e:  # noqa: BLE001 - every failure gets its one terminal line
        line = failure_line(e)
        if rid is not None:
            # A request of the shared batch that fails here has not had its
            # cancel read: the cancel comes after it, and ends it at once.
            line["before_cancel"] = True
        worker.send(tagged(rid, line))
    return True


def failure_line(e):
    """The error line that answers a request that failed with `e`."""
    if isinstance(e, common.WorkerError):
        return common.error_line(e.code, e.message)
    common.log(f"request failed: {type(e).__name__}: {e}")
    return common.error_line("ipc_error", f"{type(e).__name__}: {e}")


def parse_request(raw):
    """The request object of one line; None for a blank line. Only a line that
    does not decode or parse is "not JSON"."""
    try:
        line = raw.decode("utf-8").strip()
        return json.loads(line) if line else None
    except ValueError as e:  # UnicodeDecodeError and JSONDecodeError are both ValueErrors
        raise common.WorkerError("ipc_error", f"request is not JSON: {e}")


def tagged(rid, line):
    return line if rid is None else {"rid": rid, **line}


def fail_batch(worker, batch, e):
    """A generation step that failed (no one request's own) ends every request
    of the batch with an error line.
    None of them had its cancel read (a cancel ends its request at once), so
    each error is the request's own answer."""
    common.log(f"batch step failed: {type(e).__name__}: {e}")
    for entry in batch.entries():
        line = {**common.error_line("ipc_error", f"{type(e).__name__}: {e}"), "before_cancel": True}
        worker.send(tagged(entry.rid, line))
    batch.reset()


def main():
    channel = common.protect_channel()
    common.prepare_runtime_env()
    worker = Worker(channel)
    batch = vlm.StreamRuns(worker, StreamBatch(worker))
    # Lines are read on their own thread, so requests and cancels reach the
    # batch between two steps. Lines are decoded inside the handler: one bad
    # byte is a bad request, answered like any other, never the end of the worker.
    inbox = queue.Queue()
    threading.Thread(target=read_lines, args=(inbox,), daemon=True).start()
    running = True
    while running:
        if not batch.active():
            common.stop_beat()  # nothing runs while the next request is awaited
        try:
            lines = inbox.get(block=not batch.active())
        except queue.Empty:
            lines = []
        if lines is None:
            break
        if lines:
            for raw in lines:
                running = handle_line(worker, batch, raw)
                if not running:
                    break
            continue
        try:
            batch.step()
        except Exception as e:  # noqa: BLE001 - the batch ends, the worker stays
            fail_batch(worker, batch, e)
    channel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
