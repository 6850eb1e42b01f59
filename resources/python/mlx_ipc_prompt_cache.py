"""Prompt reuse for the resident worker: the KV caches of recent conversations.

A chat client resends the whole conversation every turn. The worker keeps the
KV cache each generation leaves behind, keyed by the tokens it holds (the
prompt and the reply), in a small least-recently-used set bounded in bytes.
A new request takes the entry sharing the longest token prefix with its
prompt and only the rest of the prompt is run through the model.

A request that continues an entry whole takes it out of the set while its
generation runs, so two requests never write into the same cache, and puts
the longer cache back when it ends. A request that shares only part of an
entry (an edited turn, another conversation with the same opening) gets a
copy of that part, and the entry stays for its own conversation. Only plain KV caches are kept (a quantized or bounded cache cannot be
cut back exactly), and requests whose sampling looks at the earlier tokens
(repetition penalties) neither take nor keep one. The set is emptied when a
model is loaded: it never outlives the model and KV settings it was made with.

The cached arrays live in MLX memory like the model's, so they count in the
worker's memory figures. VESMAR_MLX_PROMPT_CACHE_MB bounds the set (default
1024 MiB; 0 turns reuse off).
"""

import os

DEFAULT_LIMIT_MB = 1024
MAX_ENTRIES = 8


def limit_from_env():
    """The byte bound of the set from VESMAR_MLX_PROMPT_CACHE_MB."""
    raw = os.environ.get("VESMAR_MLX_PROMPT_CACHE_MB", "").strip()
    mb = int(raw) if raw.isascii() and raw.isdigit() else DEFAULT_LIMIT_MB
    return min(mb, 1 << 30) * 1024 * 1024


def plain(cache):
    """Whether every layer's cache is a plain KV cache, which can be cut back."""
    from mlx_lm.models.cache import KVCache

    return bool(cache) and all(type(c) is KVCache for c in cache)


def prefix_copy(cache, n):
    """A cache of the first n tokens of `cache`, which stays as it is (MLX
    arrays are values: writing into the copy never touches the original)."""
    from mlx_lm.models.cache import KVCache

    out = []
    for c in cache:
        k = KVCache()
        k.keys, k.values, k.offset = c.keys[..., :n, :], c.values[..., :n, :], n
        out.append(k)
    return out


def common_prefix(a, b):
    n = min(len(a), len(b))
    i = 0
    while i < n and a[i] == b[i]:
        i += 1
    return i


class PromptCache:
    """The set of kept caches; used by the worker's main thread only."""

    def __init__(self, limit_bytes):
        self.limit = limit_bytes
        self.entries = []  # [tokens, cache, nbytes], least recently used first
        self.nbytes = 0

    def clear(self):
        self.entries, self.nbytes = [], 0

    def take(self, prompt):
        """The cache of the longest kept prefix of `prompt`, cut back to that
        prefix, and the prompt tokens still to run; (None, prompt) when no kept
        entry shares a prefix. At least the last prompt token is always run,
        as the model's answer to it is the first generated token."""
        best, best_len = None, 0
        for entry in self.entries:
            n = min(common_prefix(entry[0], prompt), len(prompt) - 1)
            if n > best_len:
                best, best_len = entry, n
        if best is None:
            return None, prompt
        if best_len < len(best[0]):  # a shorter prefix: the entry stays for its own conversation
            return prefix_copy(best[1], best_len), prompt[best_len:]
        self._remove(best)
        return best[1], prompt[best_len:]

    def put(self, tokens, cache):
        """Keeps `cache`, which holds the leading tokens of `tokens` (the prompt
        and what was generated, as far as the model has seen them)."""
        if self.limit <= 0 or not plain(cache):
            return
        held = cache[0].offset
        if held > len(tokens):  # a token was fed that was never handed out
            from mlx_lm.models.cache import trim_prompt_cache

            trim_prompt_cache(cache, held - len(tokens))
            held = len(tokens)
        if held <= 0:
            return
        tokens = list(tokens[:held])
        size = sum(c.nbytes for c in cache)
        if size > self.limit:
            return
        # A kept prefix of these tokens adds nothing: this entry serves its requests too.
        for entry in [e for e in self.entries if len(e[0]) <= held and tokens[: len(e[0])] == e[0]]:
            self._remove(entry)
        self.entries.append([tokens, cache, size])
        self.nbytes += size
        while self.entries and (self.nbytes > self.limit or len(self.entries) > MAX_ENTRIES):
            self._remove(self.entries[0])

    def _remove(self, entry):
        self.entries.remove(entry)
        self.nbytes -= entry[2]


class Reuse:
    """One generation's use of the set: `begin` hands out the cache and the
    tokens to run, `saw` records each generated token, `end` puts the cache back
    and answers the reply members that tell how much of the prompt was reused."""

    def __init__(self, store, enabled=True):
        self.store = store
        self.enabled = enabled and store.limit > 0
        self.tokens = []
        self.cache = None
        self.cached = 0

    def begin(self, model, prompt):
        if not self.enabled:
            return prompt, None
        from mlx_lm.models.cache import make_prompt_cache

        cache, rest = self.store.take(prompt)
        if cache is None:
            cache = make_prompt_cache(model)
            if not plain(cache):
                self.enabled = False
                return prompt, None
        self.tokens, self.cache, self.cached = list(prompt), cache, len(prompt) - len(rest)
        return rest, cache

    def saw(self, token):
        if self.cache is not None:
            self.tokens.append(int(token))

    def end(self):
        if self.cache is not None:
            self.store.put(self.tokens, self.cache)
            self.cache = None
        return {"cached_tokens": self.cached}
