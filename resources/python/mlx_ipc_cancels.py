"""The rids of the cancel lines a worker has read, looked at by the running
request between its steps. Filled by the worker's reading thread while its
main thread is busy with the request. A cancel may come before its request
starts or after it ended: rids are never reused, so the few kept last are
enough."""

import json
import threading


class RidCancels:
    KEEP = 256

    def __init__(self):
        self.lock = threading.Lock()
        self.rids = {}  # ordered: the oldest goes first

    @staticmethod
    def _key(rid):
        return json.dumps(rid, sort_keys=True)

    def note(self, raw):
        """True when the raw line is a cancel line; its rid is then recorded."""
        if b'"cancel"' not in raw or len(raw) > 4096:
            return False
        try:
            msg = json.loads(raw)
        except ValueError:
            return False
        if not isinstance(msg, dict) or msg.get("op") != "cancel":
            return False
        if msg.get("rid") is not None:
            with self.lock:
                self.rids[self._key(msg["rid"])] = True
                while len(self.rids) > self.KEEP:
                    del self.rids[next(iter(self.rids))]
        return True

    def has(self, rid):
        with self.lock:
            return self._key(rid) in self.rids

    def forget(self, rid):
        with self.lock:
            self.rids.pop(self._key(rid), None)
