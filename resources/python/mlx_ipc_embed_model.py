"""The embedding model shared by mlx_ipc_embed_worker.py and mlx_ipc_embed.py.

A registry name (or an "org/repo" id) picks one repository; its folder in the
models library (VESMAR_EMBED_MODELS_ROOT, one folder per repository named
"org__repo") must hold config.json, safetensors weights and the tokenizer.
Nothing is fetched: the Hub stays offline and no remote code runs.

A load that fails while reading the model's own files (config.json, the
weights or the tokenizer files cannot be read or parsed, or do not fit) is
answered with the code "model_files": it fails again until a file changes.
Only those reads can blame the files: each is a step of its own, and a failure
raised in it by an installed package, or one that is a memory failure or a
limit of the system, does not. Any other failure (memory, a missing or broken
package, a limit of the system) keeps "worker_load": it may pass. Such an error
names, in "files", the package files it arose in (at most 8), so the caller can
try again as soon as one of them changes.

The encoder is a BERT-family stack on mlx.nn (post-norm layers, GELU feed
forward); a text's vector is the mean of its last hidden states over the
attention mask, L2-normalised.
"""

import errno
import glob
import json
import math
import os
import re
import site
import sys
import sysconfig
import time

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

import mlx.core as mx
import mlx.nn as nn
import numpy as np

# Registry names and the repositories behind them.
REGISTRY = {
    "bge-small": "BAAI/bge-small-en-v1.5",
    "bge-base": "BAAI/bge-base-en-v1.5",
    "gte-small": "thenlper/gte-small",
    "gte-base": "thenlper/gte-base",
    "minilm-l6": "sentence-transformers/all-MiniLM-L6-v2",
    "minilm-l12": "sentence-transformers/all-MiniLM-L12-v2",
}

_REPO_PART = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,95}$")


class EmbedError(Exception):
    def __init__(self, code, message, files=()):
        super().__init__(message)
        self.code = code
        self.message = message
        self.files = list(files)


# Failures that say nothing about the files being read.
_NOT_THE_FILES = (MemoryError, ImportError)
_SYSTEM_ERRNOS = {errno.ENOMEM, errno.EMFILE, errno.ENFILE, errno.EAGAIN, errno.EINTR}
_MAX_BLAMED_FILES = 8
_STDLIB = os.path.realpath(sysconfig.get_paths()["stdlib"])
_HERE = os.path.realpath(os.path.dirname(os.path.abspath(__file__)))


def _package_dirs():
    dirs = {sysconfig.get_paths()[k] for k in ("purelib", "platlib")}
    try:
        dirs.update(site.getsitepackages())
        dirs.add(site.getusersitepackages())
    except Exception:  # a site module without these (an embedded interpreter)
        pass
    return tuple(os.path.realpath(d) + os.sep for d in dirs if d)


# Where installed packages live: never "ours", even under the standard library's folder.
_PACKAGES = _package_dirs()


def _chain(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        yield error
        error = error.__cause__ or error.__context__


def _memory_failure(error):
    """A memory failure, a missing package or a limit of the system anywhere in
    the chain. MLX reports a failed allocation as a RuntimeError or ValueError
    whose text says so."""
    for e in _chain(error):
        if isinstance(e, _NOT_THE_FILES):
            return True
        if isinstance(e, OSError) and e.errno in _SYSTEM_ERRNOS:
            return True
        if isinstance(e, (RuntimeError, ValueError)):
            text = str(e).lower()
            if "allocat" in text or "out of memory" in text:
                return True
    return False


def _ours(path):
    """Code of this script's folder or of the standard library (not of the
    installed packages beneath it)."""
    if not path or path.startswith("<"):
        return True
    real = os.path.realpath(path)
    if real.startswith(_HERE + os.sep):
        return True
    return real.startswith(_STDLIB + os.sep) and not real.startswith(_PACKAGES)


def _frames(error):
    tb = error.__traceback__
    while tb is not None:
        yield tb.tb_frame.f_code.co_filename
        tb = tb.tb_next


def _raised_in_a_package(error):
    """Whether any failure of the chain was raised inside an installed package
    (its innermost frame is neither this folder's code nor the standard
    library's)."""
    for e in _chain(error):
        frames = list(_frames(e))
        if frames and not _ours(frames[-1]):
            return True
    return False


_MAX_LAZY_READ = 4 << 20
# A module a package's __init__ re-exports whole: "from .module import *".
_STAR_IMPORT = re.compile(r"^[ \t]*from[ \t]+\.(\w+)[ \t]+import[ \t]+\*", re.M)


def _lazy_sources(error):
    """The module files behind a name a lazy package could not give.

    transformers' lazy packages learn what each of their modules exports by
    reading the module files' "__all__"; a half-written file shows none, so
    the name it defines is asked of the package above, which fails with an
    AttributeError on the package and no cause. The file at fault is one of
    the loaded lazy packages' module files that exports nothing to its loader
    and either mentions the name or is one its package re-exports whole
    ("from .module import *" in its __init__): a file cut before the name's
    first line no longer mentions it."""
    package = getattr(getattr(error, "obj", None), "__name__", None)
    name = getattr(error, "name", None)
    if not isinstance(package, str) or not isinstance(name, str) or not hasattr(error.obj, "_class_to_module"):
        return []
    word = re.compile(r"\b" + re.escape(name) + r"\b")
    lazy = [m for n, m in list(sys.modules.items()) if n == package or n.startswith(package + ".")]
    found = []
    for module in sorted(lazy, key=lambda m: -len(getattr(m, "__name__", ""))):  # the innermost package first
        exported = getattr(module, "_modules", None)
        init = getattr(module, "__file__", None)
        if not hasattr(module, "_class_to_module") or not isinstance(exported, (set, frozenset, dict)) or not init:
            continue
        folder = os.path.dirname(init)
        try:
            entries = sorted(os.listdir(folder))
            with open(init, encoding="utf-8", errors="replace") as f:
                whole = set(_STAR_IMPORT.findall(f.read(_MAX_LAZY_READ)))
        except OSError:
            continue
        for entry in entries:
            stem, ext = os.path.splitext(entry)
            if ext != ".py" or stem == "__init__" or stem in exported:
                continue
            path = os.path.join(folder, entry)
            if stem in whole:
                found.append(path)
                continue
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    if word.search(f.read(_MAX_LAZY_READ)):
                        found.append(path)
            except OSError:
                continue
    return found


def _package_files(error):
    """The files outside this folder and the standard library that the failure
    arose in, innermost first: the file a SyntaxError names, the module file a
    lazy package could not read, the module an AttributeError was raised on
    and the traceback's frames."""
    found = []
    for e in _chain(error):
        if isinstance(e, SyntaxError) and e.filename:
            found.append(e.filename)
        target = getattr(e, "obj", None) if isinstance(e, AttributeError) else None
        if getattr(target, "__file__", None):
            found.extend(_lazy_sources(e))
            found.append(target.__file__)
        found.extend(reversed(list(_frames(e))))
    out = []
    for path in found:
        if not _ours(path) and os.path.isabs(path) and path not in out:
            out.append(path)
    return out[:_MAX_BLAMED_FILES]


def _load_failure(repo, error):
    return EmbedError("worker_load", f"cannot load embedding model {repo}: {error}", _package_files(error))


def _read_step(repo, read):
    """Runs one read of the model's files. A failure is the files' own unless
    it is a memory failure or a limit of the system, or was raised inside an
    installed package."""
    try:
        return read()
    except EmbedError:
        raise
    except Exception as e:
        if _memory_failure(e) or _raised_in_a_package(e):
            raise _load_failure(repo, e) from e
        raise EmbedError("model_files", f"cannot load embedding model {repo}: {e}") from e


def repo_for(registry):
    """The repository id of a registry name or of a checked "org/repo" id."""
    name = registry.strip()
    known = REGISTRY.get(name.lower())
    if known:
        return known
    parts = name.split("/")
    if len(parts) == 2 and all(_REPO_PART.fullmatch(p) and ".." not in p for p in parts):
        return name
    raise EmbedError("worker_load", f"unknown embedding registry '{name}': use one of "
                     + ", ".join(sorted(REGISTRY)) + " or an org/repo id")


def model_dir_for(repo):
    root = os.environ.get("VESMAR_EMBED_MODELS_ROOT", "").strip()
    if not root:
        raise EmbedError("worker_load", f"no models library is set; download {repo} into the models library")
    folder = os.path.join(root, repo.replace("/", "__"))
    if not os.path.isfile(os.path.join(folder, "config.json")) or not glob.glob(os.path.join(folder, "*.safetensors")):
        raise EmbedError("worker_load", f"embedding model {repo} is not in the models library; download {repo} first")
    return folder


def _gelu(x, kind):
    if kind in ("gelu_new", "gelu_pytorch_tanh", "gelu_fast"):
        return nn.gelu_approx(x)
    return nn.gelu(x)


class _SelfAttention(nn.Module):
    def __init__(self, h):
        super().__init__()
        self.query = nn.Linear(h, h)
        self.key = nn.Linear(h, h)
        self.value = nn.Linear(h, h)


class _Dense(nn.Module):
    def __init__(self, n_in, n_out, eps, norm=True):
        super().__init__()
        self.dense = nn.Linear(n_in, n_out)
        if norm:
            self.LayerNorm = nn.LayerNorm(n_out, eps=eps)


class _Attention(nn.Module):
    def __init__(self, h, eps):
        super().__init__()
        setattr(self, "self", _SelfAttention(h))
        self.output = _Dense(h, h, eps)


class _Layer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        h, eps = cfg["hidden_size"], cfg.get("layer_norm_eps", 1e-12)
        self.attention = _Attention(h, eps)
        self.intermediate = _Dense(h, cfg["intermediate_size"], eps, norm=False)
        self.output = _Dense(cfg["intermediate_size"], h, eps)
        self.heads = cfg["num_attention_heads"]
        self.act = cfg.get("hidden_act", "gelu")

    def __call__(self, x, bias):
        att = self.attention
        sa = getattr(att, "self")
        b, t, h = x.shape
        d = h // self.heads

        def split(y):
            return y.reshape(b, t, self.heads, d).transpose(0, 2, 1, 3)

        q, k, v = split(sa.query(x)), split(sa.key(x)), split(sa.value(x))
        scores = (q @ k.transpose(0, 1, 3, 2)) / math.sqrt(d) + bias
        ctx = (mx.softmax(scores, axis=-1) @ v).transpose(0, 2, 1, 3).reshape(b, t, h)
        x = att.output.LayerNorm(att.output.dense(ctx) + x)
        inner = _gelu(self.intermediate.dense(x), self.act)
        return self.output.LayerNorm(self.output.dense(inner) + x)


class _Embeddings(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        h = cfg["hidden_size"]
        self.word_embeddings = nn.Embedding(cfg["vocab_size"], h)
        self.position_embeddings = nn.Embedding(cfg["max_position_embeddings"], h)
        self.token_type_embeddings = nn.Embedding(cfg.get("type_vocab_size", 2), h)
        self.LayerNorm = nn.LayerNorm(h, eps=cfg.get("layer_norm_eps", 1e-12))


class _Encoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.layer = [_Layer(cfg) for _ in range(cfg["num_hidden_layers"])]


class BertEncoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.embeddings = _Embeddings(cfg)
        self.encoder = _Encoder(cfg)

    def __call__(self, ids, types, mask):
        e = self.embeddings
        positions = mx.arange(ids.shape[1])[None, :]
        x = e.LayerNorm(e.word_embeddings(ids) + e.position_embeddings(positions) + e.token_type_embeddings(types))
        bias = ((1.0 - mask.astype(mx.float32)) * -1e9)[:, None, None, :]
        for layer in self.encoder.layer:
            x = layer(x, bias)
        m = mask.astype(mx.float32)[:, :, None]
        pooled = (x * m).sum(axis=1) / mx.maximum(m.sum(axis=1), 1e-9)
        return pooled / mx.maximum(mx.sqrt((pooled * pooled).sum(axis=-1, keepdims=True)), 1e-12)


# An encode's texts go through the model in batches, each sized from the speed
# of the last one to take about BATCH_SECS (the first one of a model
# FIRST_BATCH_TOKENS padded tokens: texts times the longest text's tokens), at
# most MAX_BATCH_TOKENS: a cancel waits for one batch, and one batch bounds the
# memory a request takes.
BATCH_SECS = 0.05
FIRST_BATCH_TOKENS = 256
MAX_BATCH_TOKENS = 16384

_CONFIG_COUNTS = ("hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size", "vocab_size",
                  "max_position_embeddings")
_TOKENIZER_JSON = ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json")


def _read_config(folder):
    """config.json, checked: the counts the encoder is built from are positive
    whole numbers and the heads divide the hidden size."""
    with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    if not isinstance(cfg, dict):
        raise ValueError("config.json is not a JSON object")
    for key in _CONFIG_COUNTS + ("type_vocab_size",):
        if key not in cfg and key == "type_vocab_size":
            continue
        value = cfg.get(key)
        if isinstance(value, bool) or not isinstance(value, int) or not 0 < value <= 1 << 24:
            raise ValueError(f"config.json: {key} must be a whole number from 1 to {1 << 24}, got {value!r}")
    if cfg["hidden_size"] % cfg["num_attention_heads"]:
        raise ValueError("config.json: hidden_size is not a multiple of num_attention_heads")
    eps = cfg.get("layer_norm_eps", 1e-12)
    if isinstance(eps, bool) or not isinstance(eps, (int, float)) or not 0 < eps < 1:
        raise ValueError(f"config.json: layer_norm_eps must be a number between 0 and 1, got {eps!r}")
    return cfg


def _weights(folder):
    out = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.safetensors"))):
        for name, value in mx.load(path).items():
            if name.startswith("bert."):
                name = name[len("bert."):]
            if name.startswith(("embeddings.", "encoder.")) and not name.endswith("position_ids"):
                out[name] = value
    return out


def _check_weights(model, weights):
    """The weights are exactly the encoder's parameters, each of its shape."""
    from mlx.utils import tree_flatten

    wanted = dict(tree_flatten(model.parameters()))
    missing = sorted(set(wanted) - set(weights))
    extra = sorted(set(weights) - set(wanted))
    if missing or extra:
        raise ValueError(f"the weights do not fit config.json: missing {missing[:3]}, unexpected {extra[:3]}")
    for name, value in weights.items():
        if tuple(value.shape) != tuple(wanted[name].shape):
            raise ValueError(f"the weight {name} has the shape {tuple(value.shape)}, "
                             f"config.json wants {tuple(wanted[name].shape)}")


def _check_tokenizer_files(folder):
    """The tokenizer's own files parse: its JSON files as JSON objects, its
    vocabulary as UTF-8 text, and tokenizer.json as a tokenizer (a file that
    parses but names no model the tokenizers library knows does not fit)."""
    for name in _TOKENIZER_JSON:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if not isinstance(json.load(f), dict):
                    raise ValueError(f"{name} is not a JSON object")
    path = os.path.join(folder, "tokenizer.json")
    if os.path.exists(path):
        from tokenizers import Tokenizer

        try:
            Tokenizer.from_file(path)
        except Exception as e:  # raised by the library's compiled reader, for this file
            raise ValueError(f"tokenizer.json does not fit: {e}") from e
    vocab = os.path.join(folder, "vocab.txt")
    if os.path.exists(vocab):
        with open(vocab, encoding="utf-8") as f:
            f.read()


class LoadedEncoder:
    def __init__(self, registry):
        self.repo = repo_for(registry)
        folder = model_dir_for(self.repo)
        try:  # the environment, before any file of the model is read
            from transformers import AutoTokenizer
        except Exception as e:
            raise _load_failure(self.repo, e) from e
        # The reads of the model's own files, each a step that can blame them.
        cfg = _read_step(self.repo, lambda: _read_config(folder))
        weights = _read_step(self.repo, lambda: _weights(folder))
        _read_step(self.repo, lambda: _check_tokenizer_files(folder))
        try:
            self.model = BertEncoder(cfg)
        except Exception as e:
            raise _load_failure(self.repo, e) from e
        _read_step(self.repo, lambda: _check_weights(self.model, weights))
        try:  # the files have passed: a failure here is the packages' or the system's
            self.model.load_weights(list(weights.items()), strict=True)
            self.model.eval()
            self.tokenizer = AutoTokenizer.from_pretrained(folder, local_files_only=True, trust_remote_code=False)
            self.max_len = int(cfg["max_position_embeddings"])
            self.tokens_per_sec = None  # how fast the last batch went
        except Exception as e:
            raise _load_failure(self.repo, e) from e

    def encode(self, texts, left=None):
        """The vectors of the texts, in their order, computed in batches (see
        BATCH_SECS; a text longer than a batch goes alone). left(), when given,
        is asked before each batch: once it is true the encode stops there and
        answers None."""
        if not texts:
            return []
        rows = self.tokenizer(list(texts), truncation=True, max_length=self.max_len)
        ids = rows["input_ids"]
        types = rows.get("token_type_ids")
        vectors, start = [], 0
        while start < len(ids):
            if left is not None and left():
                return None
            budget = FIRST_BATCH_TOKENS if not self.tokens_per_sec else int(self.tokens_per_sec * BATCH_SECS)
            budget = min(MAX_BATCH_TOKENS, budget)
            end, width = start + 1, max(1, len(ids[start]))
            while end < len(ids) and (end - start + 1) * max(width, len(ids[end])) <= budget:
                width = max(width, len(ids[end]))
                end += 1
            began = time.monotonic()
            vectors.extend(self._encode_batch(ids[start:end], types[start:end] if types else None, width))
            self.tokens_per_sec = (end - start) * width / max(time.monotonic() - began, 1e-6)
            start = end
        return vectors

    def _encode_batch(self, ids, types, width):
        """The vectors of one batch of token rows, padded to `width`."""
        pad = self.tokenizer.pad_token_id or 0
        shape = (len(ids), width)
        padded, kinds, mask = np.full(shape, pad, np.int32), np.zeros(shape, np.int32), np.zeros(shape, np.int32)
        for i, row in enumerate(ids):
            padded[i, :len(row)] = row
            mask[i, :len(row)] = 1
            if types:
                kinds[i, :len(row)] = types[i]
        vectors = self.model(mx.array(padded), mx.array(kinds), mx.array(mask))
        mx.eval(vectors)
        return vectors.tolist()
