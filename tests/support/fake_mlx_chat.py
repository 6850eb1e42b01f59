"""Fault-injecting stand-in for mlx_ipc_chat.py (standard library only).

The last message's content chooses the behaviour:
  "sleep:S"          sleep S seconds, then answer normally
  "blanksleep:S"     write one blank (the model is loaded), sleep S seconds, then
                     answer normally
  "loadedsleep:S"    write the empty line of a loaded model, sleep S seconds,
                     then answer normally
  "work:S"           write the empty line of a loaded model, then a
                     {"progress": n} line every 0.2 s for S seconds (a long
                     generation), then answer normally
  "hold:TAG"         wait silently until the test releases TAG (fake_hold.py), then
                     answer normally
  "eof"              exit 0 without writing anything
  "badjson"          write a line that is not JSON
  "bytes:N"          write exactly N bytes: blanks, then the reply at the end
  "exit:N"           write only blanks to stderr and exit with status N
                     (a stream first gets one delta)
  "kill"             end by SIGKILL
  "stderrflood:MIB"  write MIB MiB to stderr, then answer normally
  "nodone"           stream deltas without a done line
  "blankdelta"       stream one whitespace-only delta and a done line
  "onlydone"         stream only a done line
  "error:CODE"       answer ok:false with that code ("error:" alone: no code)
  "okstring"         answer {"ok":"true","text":...}
  "oknotext"         answer {"ok":true}
  "errdelta"         stream a line holding both ok:false and a delta
  "donedelta"        stream a done line that also holds a delta
  "env"              answer the worker-related environment as JSON text
  "blank"            answer ok with a text of blanks only
  "linger:S"         answer normally, then stay S seconds before exiting,
                     standard output still open (a slow exit after the answer)
  "answerexit:N"     answer normally, then write a line to stderr and exit
                     with status N
  "route ..."        answer "per-request:<content>" (the resident fake answers
                     "resident:<content>"), so a test can tell the routes apart
anything else        answer "echo:<content>" (stream: one delta per word)
FAKE_WORKER_PID_FILE, when set, receives the process id first.
FAKE_START_LOG, when set, gets a line "<pid>" appended at start (as
fake_mlx_worker.py does).
FAKE_WORKER_CONTENT, when set, stands in for the content (for callers whose
request text is fixed, such as the load verification).
"""

import json
import os
import signal
import sys
import time

from fake_hold import hold


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    pid_file = os.environ.get("FAKE_WORKER_PID_FILE")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(str(os.getpid()))
    start_log = os.environ.get("FAKE_START_LOG")
    if start_log:
        with open(start_log, "a") as f:
            f.write("%d\n" % os.getpid())
    req = json.loads(sys.stdin.read())
    stream = req.get("stream") is True
    messages = req.get("messages") or [{}]
    content = os.environ.get("FAKE_WORKER_CONTENT") or str(messages[-1].get("content", ""))
    verb, _, arg = content.partition(":")

    if verb == "sleep":
        time.sleep(float(arg))
    elif verb == "blanksleep":
        sys.stdout.write(" ")
        sys.stdout.flush()
        time.sleep(float(arg))
    elif verb == "loadedsleep":
        sys.stdout.write("\n")
        sys.stdout.flush()
        time.sleep(float(arg))
    elif verb == "work":
        sys.stdout.write("\n")
        sys.stdout.flush()
        end = time.monotonic() + float(arg)
        n = 0
        while time.monotonic() < end:
            time.sleep(0.2)
            n += 1
            out({"progress": n})
    elif verb == "hold":
        hold(arg)
    elif verb == "eof":
        return 0
    elif verb == "badjson":
        sys.stdout.write("this is not json\n")
        return 0
    elif verb == "bytes":
        n = int(arg)
        # Leading blanks, the reply at the very end: only a complete read parses.
        reply = '{"ok":true,"text":"end"}'
        sys.stdout.write(" " * (n - len(reply)) + reply)
        return 0
    elif verb == "exit":
        if stream:
            out({"delta": "partial"})
        sys.stderr.write("   \n\t\n")
        return int(arg)
    elif verb == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif verb == "stderrflood":
        chunk = "x" * 65536 + "\n"
        for _ in range(int(arg) * 16):
            sys.stderr.write(chunk)
        sys.stderr.write("flood end\n")
    elif verb == "nodone":
        out({"delta": "partial"})
        return 0
    elif verb == "blankdelta":
        out({"delta": "   "})
        out({"done": True})
        return 0
    elif verb == "onlydone":
        out({"done": True, "finish_reason": "stop"})
        return 0
    elif verb == "error":
        line = {"ok": False, "error": "failed on purpose"}
        if arg:
            line["error_code"] = arg
        out(line)
        return 0
    elif verb == "okstring":
        out({"ok": "true", "text": "x"})
        return 0
    elif verb == "oknotext":
        out({"ok": True})
        return 0
    elif verb == "errdelta":
        out({"ok": False, "error_code": "worker_no_vlm", "error": "no images", "delta": "lost"})
        return 0
    elif verb == "donedelta":
        out({"delta": "kept"})
        out({"done": True, "delta": "dropped", "finish_reason": "stop"})
        return 0
    elif verb == "blank":
        out({"ok": True, "text": "  \n\t "})
        return 0
    elif verb == "env":
        keys = ["HF_ENDPOINT", "MLX_METAL_MEMORY_POOL_SIZE", "MLX_CPU_THREADS"]
        out({"ok": True, "text": json.dumps({k: os.environ.get(k) for k in keys}, sort_keys=True)})
        return 0

    text = ("per-request:" if verb.split(" ")[0] == "route" else "echo:") + content
    if stream:
        for i, word in enumerate(text.split(" ")):
            out({"delta": word if i == 0 else " " + word})
        out({"done": True, "finish_reason": "stop", "generation_tps": 12.5})
    else:
        out({"ok": True, "text": text})
    if verb == "linger":
        time.sleep(float(arg))
    if verb == "answerexit":
        sys.stderr.write("failed after the answer\n")
        return int(arg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
