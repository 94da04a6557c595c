#!/usr/bin/python3
"""Writes the seeds of the onnx_graph fuzz target into corpus/onnx_graph/: tiny ONNX graphs that
the lowering maps (a conv stem with Relu, SiLU, pools, resize, the Focus slices, a detection
tail) and one it refuses. Needs the python3-onnx package; run it from anywhere, it writes beside
itself. The signature seeds of corpus/onnx_shape/ are copied in as well."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "onnx_graph")
rng = np.random.default_rng(7)


def weights(name, *shape):
    return numpy_helper.from_array(rng.uniform(-0.3, 0.3, shape).astype(np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def write(name, nodes, inits, out_shape, size=8):
    graph = helper.make_graph(
        nodes, "seed", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, out_shape)], initializer=inits)
    m = helper.make_model(graph, producer_name="framelens-seeds",
                          opset_imports=[helper.make_opsetid("", 11)])
    data = m.SerializeToString()
    assert len(data) < 4096, name
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def conv(x, y, w, stride=1, pad=1, group=1):
    return helper.make_node("Conv", [x, w, w + "_b"], [y], name=y, kernel_shape=[3, 3],
                            strides=[stride, stride], pads=[pad] * 4, group=group)


def conv_weights(w, out_c, in_c):
    return [weights(w, out_c, in_c, 3, 3), weights(w + "_b", out_c)]


os.makedirs(HERE, exist_ok=True)
write("conv_relu_pool", [
    conv("images", "a", "w1"), helper.make_node("Relu", ["a"], ["r"]),
    helper.make_node("MaxPool", ["r"], ["m"], kernel_shape=[2, 2], strides=[2, 2]),
    helper.make_node("AveragePool", ["m"], ["outputs"], kernel_shape=[2, 2], strides=[2, 2],
                     ceil_mode=1)], conv_weights("w1", 4, 3), [1, 4, 2, 2])
write("silu_resize_concat", [
    conv("images", "a", "w1"), helper.make_node("Sigmoid", ["a"], ["s"]),
    helper.make_node("Mul", ["a", "s"], ["silu"]),
    helper.make_node("Resize", ["silu", "roi", "scales"], ["up"], mode="nearest",
                     coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
    helper.make_node("Concat", ["up", "up"], ["outputs"], axis=1)],
    conv_weights("w1", 2, 3) + [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                                numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")],
    [1, 4, 16, 16])
focus = []
for i, (dy, dx) in enumerate([(0, 0), (1, 0), (0, 1), (1, 1)]):
    focus.append(helper.make_node("Slice", ["images", "s%d" % dy, "end", "ax2", "two"], ["h%d" % i]))
    focus.append(helper.make_node("Slice", ["h%d" % i, "s%d" % dx, "end", "ax3", "two"], ["f%d" % i]))
write("focus_tail", focus + [
    helper.make_node("Concat", ["f0", "f1", "f2", "f3"], ["foc"], axis=1),
    conv("foc", "c", "w1", stride=1),
    helper.make_node("Reshape", ["c", "shape"], ["rows"]),
    helper.make_node("Transpose", ["rows"], ["t"], perm=[0, 2, 1]),
    helper.make_node("Slice", ["t", "s0", "two", "ax2"], ["xy"]),
    helper.make_node("Exp", ["xy"], ["outputs"])],
    conv_weights("w1", 5, 12) + [ints("s0", [0]), ints("s1", [1]), ints("end", [1 << 40]),
                                 ints("ax2", [2]), ints("ax3", [3]), ints("two", [2]),
                                 ints("shape", [1, 5, -1])], [1, 16, 2])
write("lstm_refused", [helper.make_node("LSTM", ["images"], ["outputs"], name="rnn")], [],
      [1, 3, 8, 8])
