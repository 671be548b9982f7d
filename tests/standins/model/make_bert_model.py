#!/usr/bin/python3
"""Writes a small BERT-shaped sentence-embedding model and its word-piece
vocabulary for tests and benchmarks: onnx/model.onnx and vocab.txt in OUT.

The model takes int64 input_ids, attention_mask and token_type_ids
[batch, sequence] and gives float last_hidden_state [batch, sequence, 384],
like the real one. With --layers 0 it is a bag of word vectors: a text's
pooled embedding points the way of its content words, words of one synonym
group share a vector, and other tokens are near zero, so tests can predict
which texts come out near each other. With --layers N it adds N transformer
layers (random weights) so that benchmarks pay a realistic price per token.

Run with Debian's interpreter (/usr/bin/python3, python3-onnx, python3-numpy).
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384
HEADS = 12
FFN = 1536
MAX_POSITIONS = 512

# Content words (after lower-casing and accent removal, as the tokenizer
# sees them). Words on one line share one vector.
CONTENT_WORDS = """
anxiete angoisse inquietude peur crainte
sommeil insomnie nuit
ecole scolaire classe college
enfant fils fille
mere maman
pere papa
travail emploi bureau
colere rage
tristesse chagrin
famille
therapie seance
reve cauchemar
marqueur
""".split("\n")

FILLER_WORDS = """le la les un une des de du et a au aux en dans sur pour par avec sans ce cette il elle
ils elles nous vous je tu on se sa son ses leur leurs qui que quoi ne pas plus tres bien mal
patient patiente exprime parle dit raconte evoque semble forte fort grande grand petit petite jour
semaine mois annee the of and to in is was he she it this that with for on at by an be are""".split()

SUFFIXES = ["##s", "##e", "##es", "##er", "##ment", "##tion", "##ique", "##eur", "##ent", "##ant"]


def build_vocab():
    tokens = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    for c in range(33, 127):
        ch = chr(c)
        if "A" <= ch <= "Z":
            continue
        tokens.append(ch)
    tokens += ["##" + ch for ch in "abcdefghijklmnopqrstuvwxyz0123456789"]
    tokens += SUFFIXES
    groups = []
    for line in CONTENT_WORDS:
        words = line.split()
        if not words:
            continue
        groups.append(words)
        tokens += words
    tokens += FILLER_WORDS
    seen = set()
    unique = []
    for t in tokens:
        if t not in seen:
            seen.add(t)
            unique.append(t)
    return unique, groups


def add_layer(nodes, inits, rng, index, x, mask_bias):
    def weight(name, shape, scale):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    p = "l%d_" % index
    head_dim = HIDDEN // HEADS
    q = p + "q"
    k = p + "k"
    v = p + "v"
    nodes.append(helper.make_node("MatMul", [x, weight(p + "wq", (HIDDEN, HIDDEN), 0.05)], [q]))
    nodes.append(helper.make_node("MatMul", [x, weight(p + "wk", (HIDDEN, HIDDEN), 0.05)], [k]))
    nodes.append(helper.make_node("MatMul", [x, weight(p + "wv", (HIDDEN, HIDDEN), 0.05)], [v]))
    split_shape = p + "split_shape"
    inits.append(numpy_helper.from_array(np.array([0, 0, HEADS, head_dim], dtype=np.int64), split_shape))
    for name in (q, k, v):
        nodes.append(helper.make_node("Reshape", [name, split_shape], [name + "_r"]))
    nodes.append(helper.make_node("Transpose", [q + "_r"], [q + "_t"], perm=[0, 2, 1, 3]))
    nodes.append(helper.make_node("Transpose", [k + "_r"], [k + "_t"], perm=[0, 2, 3, 1]))
    nodes.append(helper.make_node("Transpose", [v + "_r"], [v + "_t"], perm=[0, 2, 1, 3]))
    nodes.append(helper.make_node("MatMul", [q + "_t", k + "_t"], [p + "scores"]))
    scale = p + "scale"
    inits.append(numpy_helper.from_array(np.array(1.0 / np.sqrt(head_dim), dtype=np.float32), scale))
    nodes.append(helper.make_node("Mul", [p + "scores", scale], [p + "scaled"]))
    nodes.append(helper.make_node("Add", [p + "scaled", mask_bias], [p + "masked"]))
    nodes.append(helper.make_node("Softmax", [p + "masked"], [p + "probs"], axis=-1))
    nodes.append(helper.make_node("MatMul", [p + "probs", v + "_t"], [p + "ctx"]))
    nodes.append(helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], perm=[0, 2, 1, 3]))
    merge_shape = p + "merge_shape"
    inits.append(numpy_helper.from_array(np.array([0, 0, HIDDEN], dtype=np.int64), merge_shape))
    nodes.append(helper.make_node("Reshape", [p + "ctx_t", merge_shape], [p + "ctx_m"]))
    nodes.append(helper.make_node("MatMul", [p + "ctx_m", weight(p + "wo", (HIDDEN, HIDDEN), 0.05)], [p + "attn"]))
    nodes.append(helper.make_node("Add", [x, p + "attn"], [p + "res1"]))
    gamma = p + "gamma"
    beta = p + "beta"
    inits.append(numpy_helper.from_array(np.ones(HIDDEN, dtype=np.float32), gamma))
    inits.append(numpy_helper.from_array(np.zeros(HIDDEN, dtype=np.float32), beta))
    nodes.append(helper.make_node("LayerNormalization", [p + "res1", gamma, beta], [p + "ln1"], axis=-1))
    nodes.append(helper.make_node("MatMul", [p + "ln1", weight(p + "w1", (HIDDEN, FFN), 0.05)], [p + "ff1"]))
    nodes.append(helper.make_node("Relu", [p + "ff1"], [p + "ff1r"]))
    nodes.append(helper.make_node("MatMul", [p + "ff1r", weight(p + "w2", (FFN, HIDDEN), 0.05)], [p + "ff2"]))
    nodes.append(helper.make_node("Add", [p + "ln1", p + "ff2"], [p + "res2"]))
    nodes.append(helper.make_node("LayerNormalization", [p + "res2", gamma, beta], [p + "out"], axis=-1))
    return p + "out"


def build_model(vocab, groups, layers, seed):
    rng = np.random.default_rng(seed)
    index = {t: i for i, t in enumerate(vocab)}
    words = rng.standard_normal((len(vocab), HIDDEN)).astype(np.float32) * 0.005
    for group in groups:
        vector = rng.standard_normal(HIDDEN).astype(np.float32)
        vector /= np.linalg.norm(vector)
        for w in group:
            words[index[w]] = vector
    inits = [
        numpy_helper.from_array(words, "word_embeddings"),
        numpy_helper.from_array((rng.standard_normal((2, HIDDEN)) * 0.001).astype(np.float32), "type_embeddings"),
        numpy_helper.from_array((rng.standard_normal((MAX_POSITIONS, HIDDEN)) * 0.001).astype(np.float32),
                                "position_embeddings"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_i64"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "two_i64"),
        numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "axes_12"),
        numpy_helper.from_array(np.array(-10000.0, dtype=np.float32), "neg_big"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one_f"),
    ]
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["tok"]),
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["typ"]),
        # positions 0..seq-1
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Slice", ["ids_shape", "one_i64", "two_i64"], ["seq_len"]),
        helper.make_node("Squeeze", ["seq_len"], ["seq_len_s"]),
        helper.make_node("Range", ["zero_scalar", "seq_len_s", "one_scalar"], ["positions"]),
        helper.make_node("Gather", ["position_embeddings", "positions"], ["pos"]),
        helper.make_node("Add", ["tok", "typ"], ["emb0"]),
        helper.make_node("Add", ["emb0", "pos"], ["emb"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one_f", "mask_f"], ["inv_mask"]),
        helper.make_node("Mul", ["inv_mask", "neg_big"], ["bias2d"]),
        helper.make_node("Unsqueeze", ["bias2d", "axes_12"], ["mask_bias"]),
    ]
    inits.append(numpy_helper.from_array(np.array(0, dtype=np.int64), "zero_scalar"))
    inits.append(numpy_helper.from_array(np.array(1, dtype=np.int64), "one_scalar"))
    x = "emb"
    for i in range(layers):
        x = add_layer(nodes, inits, rng, i, x, "mask_bias")
    # Padding positions give zeros, like nothing the pooling would count.
    inits.append(numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"))
    nodes.append(helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]))
    nodes.append(helper.make_node("Mul", [x, "mask_3d"], ["last_hidden_state"]))
    inputs = [
        helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
        for name in ("input_ids", "attention_mask", "token_type_ids")
    ]
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN])]
    graph = helper.make_graph(nodes, "bert_shaped", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tolvarin-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--layers", type=int, default=0)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    vocab, groups = build_vocab()
    model = build_model(vocab, groups, args.layers, args.seed)
    os.makedirs(os.path.join(args.out, "onnx"), exist_ok=True)
    onnx.save(model, os.path.join(args.out, "onnx", "model.onnx"))
    with open(os.path.join(args.out, "vocab.txt"), "w", encoding="utf-8") as f:
        for t in vocab:
            f.write(t + "\n")


if __name__ == "__main__":
    main()
