"""Writes a tiny deterministic llama-architecture MLX model for the live tests.

Usage: python make_tiny_model.py OUT_DIR [--endless] [--mixing] [--padded] [--layers N] [--width N]

The model is built so that generation is predictable whatever the prompt:
embeddings are the identity, the attention and MLP outputs are small, and the
output head maps every token to a fixed successor. After the assistant marker
the model says "w0 w1 ... w11" and then the end-of-sequence token; with
--endless it goes on from w11 to w0 and never ends by itself (benchmarks use
it for long generations). The real
attention and KV-cache code still runs on every step. --layers and --width
make it deeper and wider (the identity embedding is padded with zero columns).

With --mixing every weight is drawn at full scale instead: the answer then
depends on the whole context through attention, so a KV cache that holds the
wrong tokens changes what is generated (the prompt-reuse tests rely on it).

With --padded the model is a released checkpoint's shape that the tokenizer
does not cover: its config and output have PADDED_ROWS rows, past the 29 ids
of a SentencePiece-style tokenizer (mlx_lm streams its text through the
SentencePiece detokenizer, whose table has only those 29). After w11 the
head's first choice is the padding id PADDING_PICK, the end of sequence only
its second: a worker that may sample padding fails there.

Nothing is downloaded: the word-level tokenizer is built locally. The result
is written to a temporary folder and renamed into place, so concurrent test
processes never see a half-written model.
"""

import json
import os
import sys
import tempfile

import mlx.core as mx
from mlx.utils import tree_flatten, tree_unflatten

SPECIALS = ["<unk>", "</s>", "<|system|>", "<|user|>", "<|assistant|>"]
OUTPUT_WORDS = [f"w{i}" for i in range(12)]
PROMPT_WORDS = ["hello", "hi", "say", "the", "words", "please", "you", "are", "a", "helpful", "assistant", "x"]
CHAT_TEMPLATE = (
    "{% for m in messages %}<|{{ m['role'] }}|> {{ m['content'] }} {% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>{% endif %}"
)

PADDED_ROWS = 40
PADDING_PICK = 35
SPM_SPACE = "\u2581"


def build_tokenizer(out_dir, specials=SPECIALS, words=OUTPUT_WORDS + PROMPT_WORDS, template=CHAT_TEMPLATE,
                    spm=False, **extra):
    """A word-level tokenizer over `specials` (the first two are the unknown
    word and the end of sequence) and `words`; answers its vocabulary. With
    `spm` its words carry SentencePiece's space mark and it decodes as
    SentencePiece does. Words are keyed without the mark either way."""
    from tokenizers import Tokenizer, models, pre_tokenizers, decoders
    from transformers import PreTrainedTokenizerFast

    mark = SPM_SPACE if spm else ""
    vocab = {w: i for i, w in enumerate(specials + words)}
    tok = Tokenizer(models.WordLevel(vocab={(mark + w if w in words else w): i for w, i in vocab.items()},
                                     unk_token="<unk>"))
    if spm:
        tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement=SPM_SPACE, prepend_scheme="always")
        tok.decoder = decoders.Sequence([decoders.Replace(SPM_SPACE, " "), decoders.ByteFallback(), decoders.Fuse(),
                                         decoders.Strip(" ", 1, 0)])
    else:
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        tok.decoder = decoders.WordPiece(prefix="##", cleanup=False)
    fast = PreTrainedTokenizerFast(
        tokenizer_object=tok,
        unk_token="<unk>",
        eos_token="</s>",
        additional_special_tokens=specials[2:],
        **extra,
    )
    fast.chat_template = template
    fast.save_pretrained(out_dir)
    return vocab


def deterministic_weights(model, vocab, embed, head_name, endless=False, mixing=False, hidden=None,
                          is_norm=lambda name: name.endswith("norm.weight"), rows=None):
    """Sets the model's weights: norms at one and small random weights, the
    identity embedding (`embed`, padded with zero columns up to `hidden`) and a
    head (`head_name`) that maps every token to a fixed successor: wi to
    w(i+1), w11 to the end of sequence (to w0 when `endless`), anything else
    (the assistant marker first) to w0. With `mixing` every weight is drawn at
    full scale instead. With `rows` past the vocabulary, the padding rows
    follow it and w11's first choice is PADDING_PICK (see --padded)."""
    n = len(vocab)
    rows = rows or n
    hidden = hidden or rows
    successor = {idx: vocab["w0"] for idx in vocab.values()}
    for i in range(11):
        successor[vocab[f"w{i}"]] = vocab[f"w{i + 1}"]
    successor[vocab["w11"]] = vocab["w0"] if endless else vocab["</s>"]

    key = mx.random.key(7)
    weights = {}
    for name, value in tree_flatten(model.parameters()):
        key, sub = mx.random.split(key)
        if is_norm(name):
            weights[name] = mx.ones(value.shape)
        elif mixing:
            weights[name] = 2.0 * mx.random.normal(value.shape, key=sub) / (value.shape[-1] ** 0.5)
        else:
            # Small weights: attention and MLP run but never outvote the head.
            weights[name] = 0.01 * mx.random.normal(value.shape, key=sub)
    if not mixing:
        weights[embed] = mx.eye(rows, hidden)
        head = mx.zeros((rows, hidden))
        head[mx.array([successor[i] for i in range(n)]), mx.arange(n)] = 20.0
        if rows > n:
            head[PADDING_PICK, vocab["w11"]] = 30.0
        weights[head_name] = head
    model.update(tree_unflatten(list(weights.items())))
    mx.eval(model.parameters())


def build_model(vocab, out_dir, endless=False, mixing=False, layers=1, width=None, padded=False):
    from mlx_lm.models import llama
    from mlx_lm.utils import save_config, save_model

    n = PADDED_ROWS if padded else len(vocab)
    hidden = max(width or n, n)
    heads = max(1, hidden // 32) if width else 1
    config = {
        "model_type": "llama",
        "hidden_size": hidden,
        "num_hidden_layers": layers,
        "intermediate_size": 4 * hidden if width else 16,
        "num_attention_heads": heads,
        "num_key_value_heads": heads,
        "head_dim": 32,
        "rms_norm_eps": 1e-5,
        "vocab_size": n,
        "max_position_embeddings": 512,
        "tie_word_embeddings": False,
        "eos_token_id": vocab["</s>"],
    }
    model = llama.Model(llama.ModelArgs.from_dict(config))
    deterministic_weights(model, vocab, "model.embed_tokens.weight", "lm_head.weight", endless, mixing, hidden,
                          rows=n)

    save_model(out_dir, model)
    save_config(config, config_path=os.path.join(out_dir, "config.json"))


def parse_args(argv):
    usage = "usage: make_tiny_model.py OUT_DIR [--endless] [--mixing] [--padded] [--layers N] [--width N]"
    if not argv:
        sys.exit(usage)
    opts = {"endless": False, "mixing": False, "padded": False, "layers": 1, "width": None}
    rest = argv[1:]
    while rest:
        flag = rest.pop(0)
        if flag in ("--endless", "--mixing", "--padded"):
            opts[flag[2:]] = True
        elif flag in ("--layers", "--width") and rest and rest[0].isdigit() and int(rest[0]) > 0:
            opts[flag[2:]] = int(rest.pop(0))
        else:
            sys.exit(usage)
    return argv[0], opts


def write_model(out, build):
    """Writes a model folder at `out` unless one is there: `build(folder)`
    fills a temporary folder and answers the vocabulary, then the end of
    sequence goes to generation_config.json and the folder is renamed into place."""
    out = os.path.abspath(out)
    if os.path.isfile(os.path.join(out, "config.json")):
        return
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".tiny-model-", dir=parent)
    vocab = build(work)
    with open(os.path.join(work, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": vocab["</s>"]}, f)
    try:
        os.rename(work, out)
    except OSError:
        # Another process finished first; its copy is identical.
        import shutil

        shutil.rmtree(work, ignore_errors=True)


def main():
    out, opts = parse_args(sys.argv[1:])

    def build(work):
        vocab = build_tokenizer(work, spm=opts["padded"])
        build_model(vocab, work, **opts)
        return vocab

    write_model(out, build)


if __name__ == "__main__":
    main()
