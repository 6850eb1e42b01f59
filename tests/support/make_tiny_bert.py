"""Writes a tiny random BERT encoder for the embedding tests.

Usage: python make_tiny_bert.py OUT_DIR [--hidden N --layers N --heads N --seed N
                                        --vocab N --positions N]

Random weights saved as safetensors (names as a BERT checkpoint has them),
config.json and a word-level tokenizer with [CLS]/[SEP] around each text.
A --vocab larger than the word list adds the words w0, w1, ... up to that size.
Nothing is downloaded. Written to a temporary folder and renamed into place.
"""

import argparse
import json
import os
import tempfile

import numpy as np

WORDS = ["hello", "world", "embed", "this", "text", "a", "b", "c", "quick", "brown", "fox", "jumps",
         "over", "lazy", "dog", "again"]
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]


def build_tokenizer(out_dir, vocab):
    from tokenizers import Tokenizer, models, pre_tokenizers, processors
    from transformers import PreTrainedTokenizerFast

    tok = Tokenizer(models.WordLevel(vocab=vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", special_tokens=[("[CLS]", vocab["[CLS]"]), ("[SEP]", vocab["[SEP]"])])
    fast = PreTrainedTokenizerFast(tokenizer_object=tok, unk_token="[UNK]", pad_token="[PAD]",
                                   cls_token="[CLS]", sep_token="[SEP]")
    fast.save_pretrained(out_dir)


def build_weights(cfg, seed):
    rng = np.random.default_rng(seed)
    h, inner = cfg["hidden_size"], cfg["intermediate_size"]

    def r(*shape):
        return (rng.standard_normal(shape) * 0.2).astype(np.float32)

    w = {
        "embeddings.word_embeddings.weight": r(cfg["vocab_size"], h),
        "embeddings.position_embeddings.weight": r(cfg["max_position_embeddings"], h),
        "embeddings.token_type_embeddings.weight": r(cfg["type_vocab_size"], h),
        "embeddings.LayerNorm.weight": 1 + r(h),
        "embeddings.LayerNorm.bias": r(h),
    }
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for name in ("attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"):
            w[p + name + ".weight"], w[p + name + ".bias"] = r(h, h), r(h)
        w[p + "intermediate.dense.weight"], w[p + "intermediate.dense.bias"] = r(inner, h), r(inner)
        w[p + "output.dense.weight"], w[p + "output.dense.bias"] = r(h, inner), r(h)
        for norm in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[p + norm + ".weight"], w[p + norm + ".bias"] = 1 + r(h), r(h)
    w["pooler.dense.weight"], w["pooler.dense.bias"] = r(h, h), r(h)  # present in checkpoints, unused
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--hidden", type=int, default=32)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--vocab", type=int, default=0)
    ap.add_argument("--positions", type=int, default=64)
    a = ap.parse_args()
    words = SPECIALS + WORDS
    words += [f"w{i}" for i in range(max(0, a.vocab - len(words)))]
    vocab = {w: i for i, w in enumerate(words)}
    cfg = {"model_type": "bert", "architectures": ["BertModel"], "vocab_size": len(vocab),
           "hidden_size": a.hidden, "num_hidden_layers": a.layers, "num_attention_heads": a.heads,
           "intermediate_size": a.hidden * 4, "max_position_embeddings": a.positions, "type_vocab_size": 2,
           "layer_norm_eps": 1e-12, "hidden_act": "gelu", "pad_token_id": 0}
    out = os.path.abspath(a.out_dir)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".tiny-bert-", dir=os.path.dirname(out))
    from safetensors.numpy import save_file

    save_file(build_weights(cfg, a.seed), os.path.join(tmp, "model.safetensors"))
    with open(os.path.join(tmp, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f, indent=2)
    build_tokenizer(tmp, vocab)
    try:
        os.rename(tmp, out)
    except OSError:
        if not os.path.isdir(out):
            raise


if __name__ == "__main__":
    main()
