"""The official `openai` Python client against /v1/embeddings with a tiny
random BERT model. Run by the C++ test EmbeddingsLiveTest (tests/server),
which starts the server and sets NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY,
NORVIX_E2E_MODEL (a registry name), NORVIX_E2E_BERT_DIR (the model folder)
and NORVIX_E2E_REFERENCE (where the reference vectors are written for the
Node client's check).

The reference is a forward pass written here with numpy from the same
weights: embeddings, post-norm attention and GELU layers, mean pooling over
the attention mask, L2 normalisation.
"""

import json
import math
import os

import numpy as np
import openai
from safetensors.numpy import load_file
from transformers import AutoTokenizer

BASE_URL = os.environ["NORVIX_E2E_BASE_URL"]
API_KEY = os.environ["NORVIX_E2E_API_KEY"]
MODEL = os.environ["NORVIX_E2E_MODEL"]
BERT_DIR = os.environ["NORVIX_E2E_BERT_DIR"]
TEXTS = ["hello world", "the quick brown fox jumps over the lazy dog", "embed this text again"]

_erf = np.vectorize(math.erf)


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def reference(texts):
    with open(os.path.join(BERT_DIR, "config.json"), encoding="utf-8") as f:
        cfg = json.load(f)
    w = load_file(os.path.join(BERT_DIR, "model.safetensors"))
    tok = AutoTokenizer.from_pretrained(BERT_DIR, local_files_only=True)
    out = []
    eps, heads = cfg["layer_norm_eps"], cfg["num_attention_heads"]
    for text in texts:  # one at a time: no padding in the reference
        ids = np.array(tok(text)["input_ids"])
        t = len(ids)
        x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:t] \
            + w["embeddings.token_type_embeddings.weight"][0]
        x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
        for i in range(cfg["num_hidden_layers"]):
            p = f"encoder.layer.{i}."

            def lin(name, y):
                return y @ w[p + name + ".weight"].T + w[p + name + ".bias"]

            d = x.shape[1] // heads
            q, k, v = (lin("attention.self." + n, x).reshape(t, heads, d).transpose(1, 0, 2)
                       for n in ("query", "key", "value"))
            s = q @ k.transpose(0, 2, 1) / math.sqrt(d)
            s = np.exp(s - s.max(-1, keepdims=True))
            ctx = ((s / s.sum(-1, keepdims=True)) @ v).transpose(1, 0, 2).reshape(t, -1)
            x = layer_norm(lin("attention.output.dense", ctx) + x, w[p + "attention.output.LayerNorm.weight"],
                           w[p + "attention.output.LayerNorm.bias"], eps)
            h = lin("intermediate.dense", x)
            h = 0.5 * h * (1 + _erf(h / math.sqrt(2)))
            x = layer_norm(lin("output.dense", h) + x, w[p + "output.LayerNorm.weight"],
                           w[p + "output.LayerNorm.bias"], eps)
        pooled = x.mean(0)
        out.append(pooled / np.linalg.norm(pooled))
    return np.array(out)


def client():
    return openai.OpenAI(base_url=BASE_URL, api_key=API_KEY, max_retries=0, timeout=120)


def test_default_and_float_vectors_equal_the_reference_forward_pass():
    ref = reference(TEXTS)
    with open(os.environ["NORVIX_E2E_REFERENCE"], "w", encoding="utf-8") as f:
        json.dump(ref.tolist(), f)
    default = client().embeddings.create(model=MODEL, input=TEXTS)
    floats = client().embeddings.create(model=MODEL, input=TEXTS, encoding_format="float")
    for reply in (default, floats):
        assert reply.model == MODEL
        assert [d.index for d in reply.data] == [0, 1, 2]
        got = np.array([d.embedding for d in reply.data], dtype=np.float64)
        assert got.shape == ref.shape
        np.testing.assert_allclose(got, ref, atol=2e-5)
    # base64 carries the exact 32-bit floats the float form rounds to JSON numbers
    np.testing.assert_array_equal(np.array([d.embedding for d in default.data], dtype=np.float32),
                                  np.array([d.embedding for d in floats.data], dtype=np.float32))
    assert default.usage.prompt_tokens == sum(len(t.split()) for t in TEXTS)
