#!/usr/bin/python3
"""Writes the seeds of the onnx_shape fuzz target into corpus/onnx_shape/: tiny ONNX models
(no weights worth the name) whose signatures cover what the reader must tell apart. Needs the
python3-onnx package; run it from anywhere, it writes beside itself."""
import os

import onnx
from onnx import TensorProto, helper

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "onnx_shape")


def tensor(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def model(inputs, outputs, nodes=(), initializers=(), sparse=()):
    graph = helper.make_graph(list(nodes), "seed", list(inputs), list(outputs),
                              initializer=list(initializers), sparse_initializer=list(sparse))
    m = helper.make_model(graph, producer_name="framelens-seeds",
                          opset_imports=[helper.make_opsetid("", 11)])
    return m.SerializeToString()


def identity(a, b):
    return helper.make_node("Identity", [a], [b], name="id_" + b)


def write(name, data):
    assert len(data) < 4096, name
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(HERE, exist_ok=True)
    image = tensor("images", [1, 3, 640, 640])

    # A face detector's nine outputs: score, box and landmark rows at strides 8, 16 and 32.
    outputs = []
    for stride in (8, 16, 32):
        rows = 2 * (640 // stride) ** 2
        for what, cols in (("score", 1), ("bbox", 4), ("kps", 10)):
            outputs.append(tensor(f"{what}_{stride}", [rows, cols]))
    write("scrfd_rows", model([image], outputs, [identity("images", o.name) for o in outputs]))

    write("yolov6_rows", model([tensor("images", ["batch", 3, 640, 640])],
                               [tensor("outputs", [1, 8400, 85])],
                               [identity("images", "outputs")]))
    write("symbolic", model([tensor("x", ["n", 3, "h", "w"])], [tensor("y", ["n", "k"])],
                            [identity("x", "y")]))
    write("float16", model([tensor("x", [1, 3, 32, 32], TensorProto.FLOAT16)],
                           [tensor("y", [1, 3, 32, 32], TensorProto.FLOAT16)],
                           [identity("x", "y")]))

    # Older files list the weights among the inputs as well.
    weight = helper.make_tensor("w", TensorProto.FLOAT, [2], [0.5, 2.0])
    write("weights_as_inputs",
          model([tensor("w", [2]), tensor("data", [1, 3, 48, 64])], [tensor("out", [1, 3, 48, 64])],
                [helper.make_node("Mul", ["data", "w"], ["out"])], [weight]))
    values = helper.make_tensor("s", TensorProto.FLOAT, [1], [1.0])
    indices = helper.make_tensor("s_indices", TensorProto.INT64, [1], [0])
    write("sparse_weight",
          model([tensor("s", [4]), tensor("data", [1, 3, 16, 16])], [tensor("out", [1, 3, 16, 16])],
                [helper.make_node("Add", ["data", "s"], ["out"])],
                sparse=[helper.make_sparse_tensor(values, indices, [4])]))

    sequence = helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, [3])
    unshaped = helper.make_tensor_type_proto(TensorProto.FLOAT, None)
    no_shape = helper.make_value_info("plain", unshaped)
    write("sequence_and_unshaped", model([sequence, no_shape], [tensor("out", [1])]))

    # Two models one after the other: a reader merges the second graph into the first.
    first = model([tensor("a", [1, 3, 20, 24])], [tensor("b", [1, 3, 20, 24])],
                  [identity("a", "b")])
    second = model([tensor("c", [1, 3, 8, 8])], [tensor("d", [7])], [identity("c", "d")])
    write("merged_graphs", first + second)


if __name__ == "__main__":
    main()
