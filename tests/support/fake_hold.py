"""The "hold" behaviour shared by the fake workers: a worker that stays silent
until the test releases it, so tests can order events against it instead of
against the clock. FAKE_HOLD_DIR names the folder of the markers.

FAKE_HOLD_SIGTERM names a tag whose hold the worker's SIGTERM also ends (held
in the main thread only): instead of dying, the worker goes on as if released
and leaves FAKE_HOLD_DIR/sigterm-<tag>; a later SIGTERM ends it as usual. A
program that signals its workers only once it has stopped serving (at exit)
thereby sees the held work complete after its stop."""

import os
import signal
import time


def _mark(folder, name, text):
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(folder, name))


def hold(tag):
    """Announces itself in FAKE_HOLD_DIR/held-<tag> (its process id), then
    waits until FAKE_HOLD_DIR/release-<tag> exists (or, see above, a SIGTERM)."""
    folder = os.environ["FAKE_HOLD_DIR"]
    signalled = []
    by_signal = os.environ.get("FAKE_HOLD_SIGTERM") == tag
    if by_signal:
        # Set before the announcement: the test may signal as soon as it sees it.
        def on_sigterm(signum, frame):
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signalled.append(signum)

        signal.signal(signal.SIGTERM, on_sigterm)
    _mark(folder, "held-%s" % tag, str(os.getpid()))
    while not signalled and not os.path.exists(os.path.join(folder, "release-%s" % tag)):
        time.sleep(0.02)
    if by_signal:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if signalled:
        _mark(folder, "sigterm-%s" % tag, str(os.getpid()))
