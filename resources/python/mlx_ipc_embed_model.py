"""The embedding model shared by mlx_ipc_embed_worker.py and mlx_ipc_embed.py.

A registry name (or an "org/repo" id) picks one repository; its folder in the
models library (VESMAR_EMBED_MODELS_ROOT, one folder per repository named
"org__repo") must hold config.json, safetensors weights and the tokenizer.
Nothing is fetched: the Hub stays offline and no remote code runs.

A load that fails on the model's own files (config.json, the weights or the
tokenizer files cannot be read or do not fit) is answered with the code
"model_files": it fails again until a file changes. Any other failure (memory,
a missing or broken package, a limit of the system) keeps "worker_load": it
may pass.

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

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

import mlx.core as mx
import mlx.nn as nn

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
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# Failures that say nothing about the files being read.
_NOT_THE_FILES = (MemoryError, ImportError)
_SYSTEM_ERRNOS = {errno.ENOMEM, errno.EMFILE, errno.ENFILE, errno.EAGAIN, errno.EINTR}


def _caused_by_files(error):
    """Whether a failure while reading the model's files came from the files:
    not when the failure or one it arose from is a memory failure, a missing
    package or a limit of the system."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, _NOT_THE_FILES):
            return False
        if isinstance(error, OSError) and error.errno in _SYSTEM_ERRNOS:
            return False
        error = error.__cause__ or error.__context__
    return True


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


def _weights(folder):
    out = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.safetensors"))):
        for name, value in mx.load(path).items():
            if name.startswith("bert."):
                name = name[len("bert."):]
            if name.startswith(("embeddings.", "encoder.")) and not name.endswith("position_ids"):
                out[name] = value
    return out


class LoadedEncoder:
    def __init__(self, registry):
        self.repo = repo_for(registry)
        folder = model_dir_for(self.repo)
        try:  # the environment, before any file of the model is read
            from transformers import AutoTokenizer
        except Exception as e:
            raise EmbedError("worker_load", f"cannot load embedding model {self.repo}: {e}") from e
        try:
            with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
                cfg = json.load(f)
            self.model = BertEncoder(cfg)
            self.model.load_weights(list(_weights(folder).items()), strict=True)
            self.model.eval()
            self.tokenizer = AutoTokenizer.from_pretrained(folder, local_files_only=True, trust_remote_code=False)
            self.max_len = int(cfg["max_position_embeddings"])
        except Exception as e:  # a load failure naming the repository, and whether its files caused it
            code = "model_files" if _caused_by_files(e) else "worker_load"
            raise EmbedError(code, f"cannot load embedding model {self.repo}: {e}") from e

    def encode(self, texts):
        if not texts:
            return []
        batch = self.tokenizer(list(texts), padding=True, truncation=True, max_length=self.max_len,
                               return_tensors="np")
        ids = mx.array(batch["input_ids"])
        types = mx.array(batch["token_type_ids"]) if "token_type_ids" in batch else mx.zeros_like(ids)
        mask = mx.array(batch["attention_mask"])
        vectors = self.model(ids, types, mask)
        mx.eval(vectors)
        return vectors.tolist()
