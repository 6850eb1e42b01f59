"""Writes a tiny Qwen2-VL-architecture vision-language model for the live tests.

Usage: python make_tiny_vlm.py OUT_DIR

The language half works like the tiny text model's: identity embeddings, small
attention and MLP, and a head that maps every token to a fixed successor, so
after the assistant marker the model says "w0 w1 ... w11" and ends. The
vision half (a one-block vision tower on 14x14 patches and the patch merger)
has small random weights. Pictures are scaled to at most 56x56 pixels; a
56x56 picture becomes four image tokens in the prompt, so the prompt's token
count shows that a picture went through the vision tower.

Nothing is downloaded: the word-level tokenizer, the image-processor and the
processor configuration are written here. The result is written to a
temporary folder and renamed into place, so concurrent test processes never
see a half-written model.
"""

import json
import os
import sys

import mlx.core as mx
from mlx.utils import tree_flatten

import make_tiny_model

SPECIALS = make_tiny_model.SPECIALS + ["<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>"]
OUTPUT_WORDS = make_tiny_model.OUTPUT_WORDS
PROMPT_WORDS = ["hello", "hi", "say", "the", "words", "please", "you", "are", "a", "what", "is", "this", "picture", "x"]
HIDDEN = 64  # the vocabulary is padded to this size: embeddings are the identity; one 64-wide head
# Message contents are texts, or lists of parts as mlx-vlm builds them.
CHAT_TEMPLATE = (
    "{% for m in messages %}<|{{ m['role'] }}|> "
    "{% if m['content'] is string %}{{ m['content'] }} "
    "{% else %}{% for p in m['content'] %}"
    "{% if p['type'] == 'image' %}<|vision_start|><|image_pad|><|vision_end|> "
    "{% elif p['type'] == 'text' %}{{ p['text'] }} {% endif %}"
    "{% endfor %}{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>{% endif %}"
)
PATCH_SIZE = 14
MAX_SIDE = 56


def build_tokenizer(out_dir):
    words = OUTPUT_WORDS + PROMPT_WORDS
    words += [f"pad{i}" for i in range(HIDDEN - len(SPECIALS) - len(words))]
    return make_tiny_model.build_tokenizer(out_dir, SPECIALS, words, CHAT_TEMPLATE, pad_token="<unk>")


def write_processor_files(out_dir):
    image_processor = {
        "image_processor_type": "Qwen2VLImageProcessor",
        "processor_class": "Qwen2VLProcessor",
        "patch_size": PATCH_SIZE,
        "temporal_patch_size": 2,
        "merge_size": 2,
        "min_pixels": 28 * 28,
        "max_pixels": MAX_SIDE * MAX_SIDE,
        "image_mean": [0.5, 0.5, 0.5],
        "image_std": [0.5, 0.5, 0.5],
        "do_rescale": True,
        "rescale_factor": 1 / 255,
        "do_normalize": True,
        "do_convert_rgb": True,
    }
    with open(os.path.join(out_dir, "preprocessor_config.json"), "w") as f:
        json.dump(image_processor, f, indent=2)


def build_model(vocab, out_dir):
    from mlx_vlm.models import qwen2_vl

    n = len(vocab)
    config = {
        "model_type": "qwen2_vl",
        "architectures": ["Qwen2VLForConditionalGeneration"],
        "hidden_size": n,
        "num_hidden_layers": 1,
        "intermediate_size": 16,
        "num_attention_heads": 1,
        "num_key_value_heads": 1,
        "rms_norm_eps": 1e-5,
        "vocab_size": n,
        "max_position_embeddings": 1024,
        "rope_theta": 10000.0,
        "rope_scaling": {"type": "mrope", "mrope_section": [16, 8, 8]},
        "tie_word_embeddings": False,
        "image_token_id": vocab["<|image_pad|>"],
        "video_token_id": vocab["<|video_pad|>"],
        "vision_start_token_id": vocab["<|vision_start|>"],
        "eos_token_id": vocab["</s>"],
        "vision_config": {
            "model_type": "qwen2_vl",
            "depth": 1,
            "embed_dim": 16,
            "hidden_size": n,
            "num_heads": 1,
            "mlp_ratio": 1,
            "patch_size": PATCH_SIZE,
            "spatial_patch_size": PATCH_SIZE,
            "spatial_merge_size": 2,
            "temporal_patch_size": 2,
            "in_channels": 3,
        },
    }
    model_config = qwen2_vl.ModelConfig.from_dict(json.loads(json.dumps(config)))
    model_config.text_config = qwen2_vl.TextConfig.from_dict(model_config.text_config)
    model_config.vision_config = qwen2_vl.VisionConfig.from_dict(model_config.vision_config)
    model = qwen2_vl.Model(model_config)

    is_norm = lambda name: name.endswith(("norm.weight", "norm1.weight", "norm2.weight", "ln_q.weight"))  # noqa: E731
    make_tiny_model.deterministic_weights(
        model, vocab, "language_model.model.embed_tokens.weight", "language_model.lm_head.weight", is_norm=is_norm)

    mx.save_safetensors(
        os.path.join(out_dir, "model.safetensors"), dict(tree_flatten(model.parameters())), metadata={"format": "mlx"})
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_vlm.py OUT_DIR")

    def build(work):
        vocab = build_tokenizer(work)
        write_processor_files(work)
        build_model(vocab, work)
        return vocab

    make_tiny_model.write_model(sys.argv[1], build)


if __name__ == "__main__":
    main()
