"""The "hold" behaviour shared by the fake workers: a worker that stays silent
until the test releases it, so tests can order events against it instead of
against the clock. FAKE_HOLD_DIR names the folder of the markers."""

import os
import time


def hold(tag):
    """Announces itself in FAKE_HOLD_DIR/held-<tag> (its process id), then
    waits until FAKE_HOLD_DIR/release-<tag> exists."""
    folder = os.environ["FAKE_HOLD_DIR"]
    tmp = os.path.join(folder, "held-%s.tmp" % tag)
    with open(tmp, "w") as f:
        f.write(str(os.getpid()))
    os.rename(tmp, os.path.join(folder, "held-%s" % tag))
    while not os.path.exists(os.path.join(folder, "release-%s" % tag)):
        time.sleep(0.02)
