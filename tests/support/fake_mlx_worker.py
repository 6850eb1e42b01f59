"""Fault-injecting stand-in for the resident mlx_ipc_worker.py (standard
library only). One JSON line in, one or more lines out.

load: a model_path containing "fail_load" is refused ({"ok":false}); one containing
  "holdload" waits until the test releases "load" (fake_hold.py); while the file
  FAKE_LOAD_HOLD_FILE names exists, every load waits until the test releases
  the tag that file holds (or, with FAKE_HOLD_SIGTERM, until the worker's
  SIGTERM: see fake_hold.py); others load.
ping: {"ok":true}, or {"ok":false} when FAKE_PING_NOT_OK is set. When the file
  FAKE_PING_FAULT_FILE names exists, its text chooses a fault: "hold" (answer
  only once the test releases "ping"), "notok", "garbage" (a line that is not
  JSON), "exit" (exit without answering).
generate: the words of the last message's content choose the behaviour:
  "late S ..."     sleep S seconds, then answer normally (a late answer)
  "work S ..."     write a {"progress": n} line every 0.2 s for S seconds (a
                   long generation), then answer normally
  "miswork S ..."  the same, but its cancel is answered with a runtime error
                   instead of the cancelled answer
  "failslow S ..." fail at once for the request's own fault, its cancel not yet
                   read ("before_cancel": true), the error line reaching the
                   program only S seconds later, across a cancel sent meanwhile
  "hold TAG ..."   wait silently until the test releases TAG (fake_hold.py), then
                   answer normally
  "slowstream"     stream two deltas, then wait 60 s before the rest
  "nodone"         stream one delta, then exit without a done line
  "blank"          stream a whitespace-only delta and a done line
  "error CODE"     answer ok:false with that code
  "okonly"         answer {"ok":true}
  "route ..."      answer "resident:<content>" (the per-request fake answers
                   "per-request:<content>"), so a test can tell the routes apart
  "exit"           exit at once without answering
  anything else    answer "echo:<content>" (stream: one delta per word)
batch_generate: every item answers "echo:<id>:<content>"; an item id "swap" reverses the
order. A {"op":"cancel_rows","batch_id","ids"} line, read beside a running batch
(or before its line is taken up), empties the rows it names: they come back with
text "" and finish_reason "cancelled" once the batch answers. A first item's content "work S ..." writes progress lines for S seconds
first, or until every row whose content begins "work" was cancelled (then it answers at once), "deaf" writes one progress line and
then ignores everything for 60 s, and "hold TAG ..." waits until the test releases TAG, as above. The words of the
first item's content choose faults (they combine):
  "batch_bare_error"  answer {"ok":false} without code or message
  "batch_row_error"   mark the first row ok:false with an error, keeping its text
  "batch_row_bare"    mark the first row ok:false without an error, keeping its text
  "batch_no_text"     leave the text out of every row
  "batch_exit"        exit at once without answering
  "batch_short"       leave out the last row
  "batch_shift"       shift the row ids by one position
  "batch_no_stats"    leave out the batch statistics (otherwise {"calls": 1,
                      "prompt_tokens": items, "generation_tokens": 2 x items})
A streamed generate carrying "rid" runs on its own thread and every line it
writes carries that id, so streams interleave as with the real batch; a
{"op":"cancel","rid"} line ends a waiting "slowstream" at once with
{"rid","done":true,"cancelled":true}. "deaf" streams one delta (a blocking
generate: one progress line) and then ignores its cancel. A cancel for an id
that has ended is ignored. A generate carrying "alone":true with its "rid"
(a blocking one too) runs the same way; its cancel also ends "work" and
"late" at once with {"rid","ok":false,"error_code":"cancelled","cancelled":true}.
FAKE_WORKER_PID_FILE, when set, receives the process id at start.
FAKE_START_LOG, when set, gets a line "<pid>" appended at start (shared with
fake_mlx_chat.py: every worker process a test's server started).
FAKE_WORKER_EXIT_FILE, when set, gets a line appended at a shutdown line:
"<pid> interpreter present" or "<pid> interpreter absent", whether the
interpreter's file still exists.
FAKE_WORKER_REQUEST_LOG, when set, gets one JSON line appended at start,
{"started": <pid>, "MLX_METAL_MEMORY_POOL_SIZE": <its environment value or null>},
then every request line as received.
FAKE_LOADED_DIR, when set, gets a file named after the process id holding the
model path of each load it answered ok (the last one).
FAKE_EXIT_DELAY_SECS, when set, makes a shutdown line take that many seconds
before the worker exits (a worker slow to let its model go).
FAKE_WORKER_CONTENT, when set, stands in for the content of a generate (for
callers whose request text is fixed, such as the load verification).
"""

import json
import os
import queue
import sys
import threading
import time

from fake_hold import hold

OUT_LOCK = threading.Lock()
CANCELS = {}  # rid -> threading.Event of the tagged requests still running
TAG = threading.local()
ROWS_LOCK = threading.Lock()
CANCELLED_ROWS = {}  # batch id -> ids of rows whose callers left


def ping():
    fault_file = os.environ.get("FAKE_PING_FAULT_FILE")
    fault = ""
    if fault_file and os.path.exists(fault_file):
        with open(fault_file) as f:
            fault = f.read().strip()
    if fault == "hold":
        hold("ping")
    elif fault == "garbage":
        with OUT_LOCK:
            sys.stdout.write("pong\n")
            sys.stdout.flush()
        return
    elif fault == "exit":
        sys.exit(0)
    out({"ok": fault != "notok" and not os.environ.get("FAKE_PING_NOT_OK")})


def out(obj):
    rid = getattr(TAG, "rid", None)
    if rid is not None:
        obj = {"rid": rid, **obj}
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def own_cancel():
    """The cancel of the running tagged request, if it has one."""
    return CANCELS.get(getattr(TAG, "rid", None))


def work(seconds):
    """Progress lines every 0.2 s for `seconds`: a worker busy generating.
    False when its cancel ended it first."""
    end = time.monotonic() + seconds
    n = 0
    cancel = own_cancel()
    while time.monotonic() < end:
        if cancel is not None and cancel.wait(0.2):
            return False
        if cancel is None:
            time.sleep(0.2)
        n += 1
        out({"progress": n})
    return True


def every_row_cancelled(batch_id, ids):
    with ROWS_LOCK:
        return set(ids) <= CANCELLED_ROWS.get(batch_id, set())


def work_batch(seconds, batch_id, ids):
    """As work(), for a batch: it ends early once every row of `ids` was cancelled."""
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end and not every_row_cancelled(batch_id, ids):
        time.sleep(0.05)
        n += 1
        if n % 4 == 0:
            out({"progress": n // 4})


def answer_cancelled():
    out({"ok": False, "error": "cancelled", "error_code": "cancelled", "cancelled": True})


def tagged_generate(req):
    TAG.rid = req["rid"]
    try:
        generate(req)
    finally:
        CANCELS.pop(req["rid"], None)


def generate(req):
    messages = req.get("messages") or [{}]
    content = os.environ.get("FAKE_WORKER_CONTENT") or str(messages[-1].get("content", ""))
    words = content.split(" ")
    stream = req.get("stream") is True
    verb = words[0]
    if verb == "late":
        cancel = own_cancel()
        if cancel is not None and cancel.wait(float(words[1])):
            return answer_cancelled()
        if cancel is None:
            time.sleep(float(words[1]))
    elif verb == "work":
        if not work(float(words[1])):
            return answer_cancelled()
    elif verb == "miswork":
        if not work(float(words[1])):
            return out({"ok": False, "error": "Cancelled: ", "error_code": "mlx_vlm_runtime"})
    elif verb == "failslow":
        cancel = own_cancel()
        marked = {"before_cancel": True} if cancel is None or not cancel.is_set() else {}
        time.sleep(float(words[1]))
        return out({"ok": False, "error": "refused on purpose", "error_code": "invalid_logit_bias", **marked})
    elif verb == "hold":
        hold(words[1])
    elif verb == "slowstream":
        out({"delta": "first"})
        out({"delta": " second"})
        cancel = CANCELS.get(getattr(TAG, "rid", None))
        if cancel is not None and cancel.wait(60):
            out({"done": True, "cancelled": True})
            return
        time.sleep(60)
    elif verb == "deaf":
        out({"delta": "deaf"} if stream else {"progress": 1})
        time.sleep(60)
    elif verb == "nodone":
        out({"delta": "partial"})
        os._exit(0)
    elif verb == "blank":
        out({"delta": "  "})
        out({"done": True})
        return
    elif verb == "error":
        out({"ok": False, "error": "failed on purpose", "error_code": words[1]})
        return
    elif verb == "exit":
        os._exit(0)
    elif verb == "okonly":
        out({"ok": True})
        return
    text = ("resident:" if verb == "route" else "echo:") + content
    if stream:
        for i, word in enumerate(text.split(" ")):
            out({"delta": word if i == 0 else " " + word})
        out({"done": True, "finish_reason": "stop", "generation_tps": 10.0})
    else:
        out({"ok": True, "text": text})


def batch_generate(req):
    items = req.get("items") or []
    contents = [str(((i.get("messages") or [{}])[-1]).get("content", "")) for i in items]
    verbs = set(contents[0].split(" ")) if contents else set()
    if "batch_bare_error" in verbs:
        out({"ok": False})
        return
    if "batch_exit" in verbs:
        sys.exit(0)
    first = contents[0].split(" ") if contents else []
    if first[0] == "work":
        working = [str(i.get("id")) for i, c in zip(items, contents) if c.split(" ")[0] == "work"]
        work_batch(float(first[1]), req.get("batch_id"), working)
    elif first[0] == "deaf":
        out({"progress": 1})
        time.sleep(60)
    elif first[0] == "hold":
        hold(first[1])
    results = [{"id": i.get("id"), "ok": True, "text": "echo:%s:%s" % (i.get("id"), c)} for i, c in zip(items, contents)]
    if any(i.get("id") == "swap" for i in items):
        results.reverse()
    if "batch_short" in verbs:
        results.pop()
    if "batch_row_error" in verbs:
        results[0].update({"ok": False, "error": "row failed on purpose"})
    if "batch_row_bare" in verbs:
        results[0]["ok"] = False
    if "batch_no_text" in verbs:
        for r in results:
            del r["text"]
    if "batch_shift" in verbs:
        ids = [r["id"] for r in results]
        for r, new_id in zip(results, ids[1:] + ids[:1]):
            r["id"] = new_id
    with ROWS_LOCK:
        gone = CANCELLED_ROWS.pop(req.get("batch_id"), set()) if isinstance(req.get("batch_id"), str) else set()
    for r in results:
        if str(r.get("id")) in gone:
            r.update({"text": "", "finish_reason": "cancelled"})
    reply = {"ok": True, "results": results}
    if "batch_no_stats" not in verbs:
        reply["batch_stats"] = {"calls": 1, "prompt_tokens": len(items), "generation_tokens": 2 * len(items)}
    out(reply)


def take_row_cancel(req):
    """Records a cancel_rows line; True when it was one."""
    if not isinstance(req, dict) or req.get("op") != "cancel_rows" or not isinstance(req.get("batch_id"), str):
        return False
    with ROWS_LOCK:
        CANCELLED_ROWS.setdefault(req["batch_id"], set()).update(str(i) for i in req.get("ids") or [])
        while len(CANCELLED_ROWS) > 8:
            del CANCELLED_ROWS[next(iter(CANCELLED_ROWS))]
    return True


def read_lines(inbox, request_log):
    """Feeds request lines to the main loop, None at the end of the input;
    takes cancel_rows lines itself, so they reach a batch that is running.
    Reads the descriptor itself: a thread blocked inside sys.stdin's reader
    would abort the interpreter at exit."""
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
        for raw in lines:
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            if request_log:
                with open(request_log, "a") as f:
                    f.write(line + "\n")
            try:
                req = json.loads(line)
            except ValueError as e:  # as the real worker would not, the fake dies of it
                sys.stderr.write("fake worker: bad request line: %s\n" % e)
                sys.stderr.flush()
                os._exit(1)
            if not take_row_cancel(req):
                inbox.put(req)
    inbox.put(None)


def main():
    pid_file = os.environ.get("FAKE_WORKER_PID_FILE")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(str(os.getpid()))
    start_log = os.environ.get("FAKE_START_LOG")
    if start_log:
        with open(start_log, "a") as f:
            f.write("%d\n" % os.getpid())
    request_log = os.environ.get("FAKE_WORKER_REQUEST_LOG")
    if request_log:
        with open(request_log, "a") as f:
            started = {"started": os.getpid(),
                       "MLX_METAL_MEMORY_POOL_SIZE": os.environ.get("MLX_METAL_MEMORY_POOL_SIZE")}
            f.write(json.dumps(started) + "\n")
    inbox = queue.Queue()
    threading.Thread(target=read_lines, args=(inbox, request_log), daemon=True).start()
    while (req := inbox.get()) is not None:
        op = req.get("op")
        if op == "shutdown":
            exit_file = os.environ.get("FAKE_WORKER_EXIT_FILE")
            if exit_file:
                state = "present" if os.path.exists(sys.executable) else "absent"
                with open(exit_file, "a") as f:
                    f.write("%d interpreter %s\n" % (os.getpid(), state))
            time.sleep(float(os.environ.get("FAKE_EXIT_DELAY_SECS") or 0))
            return 0
        if op == "ping":
            ping()
        elif op == "load":
            if "holdload" in str(req.get("model_path")):
                hold("load")
            hold_file = os.environ.get("FAKE_LOAD_HOLD_FILE")
            if hold_file and os.path.exists(hold_file):
                with open(hold_file) as f:
                    hold(f.read().strip())
            if "fail_load" in str(req.get("model_path")):
                out({"ok": False})
            else:
                loaded_dir = os.environ.get("FAKE_LOADED_DIR")
                if loaded_dir:
                    with open(os.path.join(loaded_dir, str(os.getpid())), "w") as f:
                        f.write(str(req.get("model_path")))
                out({"ok": True, "reserve_allocated_mb": 0})
        elif op == "generate" and req.get("rid") is not None and (req.get("stream") is True or req.get("alone") is True):
            CANCELS[req["rid"]] = threading.Event()
            threading.Thread(target=tagged_generate, args=(req,), daemon=True).start()
        elif op == "cancel":
            cancel = CANCELS.get(req.get("rid"))
            if cancel is not None:
                cancel.set()
        elif op == "generate":
            generate(req)
        elif op == "batch_generate":
            batch_generate(req)
        else:
            out({"ok": False, "error": "unknown op", "error_code": "ipc_error"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
