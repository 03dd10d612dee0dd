"""Builds the matcher's three ONNX networks from the npm package's weights.

Usage: python -m face_matcher.convert WEIGHTS_DIR OUT_DIR

The package describes its networks in code and ships only their weights, so
each network's layers are written out here as the package's code lays them:
TensorFlow's NHWC layout becomes ONNX's NCHW, "same" padding becomes explicit
(and, for stride 2, uneven) pads, batch norms and scale layers fold into the
convolution before them. Every network takes RGB values from 0 to 255, NCHW.
Needs only NumPy and ONNX; OpenCV's dnn module runs the result.
"""

import io
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from face_matcher import model_files
from face_matcher.files import write_atomically
from face_matcher.weights import WeightsError, read_weights

# OpenCV 4.6's importer takes Clip and Pad only in their forms before opset 11.
OPSET = 10
BATCH_NORM_EPSILON = 0.0010000000474974513
MEAN_RGB = (122.782, 117.001, 104.298)
# The batch dimension's name: a network takes any number of images at once.
BATCH = "batch"


class Graph:
    """An ONNX graph written one layer at a time; every shape is fixed but the batch's."""

    def __init__(self, name, input_name, channels, size):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [BATCH, channels, size, size])]
        self.outputs = []
        self.count = 0

    def unique(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def constant(self, hint, array):
        name = self.unique(hint)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array, dtype=np.float32), name))
        return name

    def node(self, op, inputs, hint, **attributes):
        output = self.unique(hint)
        self.nodes.append(helper.make_node(op, inputs, [output], name=output, **attributes))
        return output

    def conv(self, x, weights, bias, stride, pads, group=1):
        """weights: ONNX layout (out, in/group, kh, kw); pads: top, left, bottom, right."""
        top, left, bottom, right = pads
        return self.node(
            "Conv",
            [x, self.constant("w", weights), self.constant("b", bias)],
            "conv",
            kernel_shape=list(weights.shape[2:]),
            strides=[stride, stride],
            pads=[top, left, bottom, right],
            group=group,
        )

    def dense(self, x, weights, bias):
        """x @ weights + bias; OpenCV reads Gemm's weights only as (out, in)."""
        return self.node("Gemm", [x, self.constant("fc", weights.T), self.constant("fc_bias", bias)], "fc", transB=1)

    def relu6(self, x):
        return self.node("Clip", [x], "relu6", min=0.0, max=6.0)

    def output(self, x, name, shape):
        self.nodes.append(helper.make_node("Identity", [x], [name], name=name))
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(
            graph, producer_name="face_matcher.convert", opset_imports=[helper.make_opsetid("", OPSET)]
        )
        onnx.checker.check_model(model)
        return model


def same_pads(size, kernel, stride):
    """TensorFlow's "same" padding: the odd pixel goes to the bottom and right."""
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total // 2, total - total // 2, total - total // 2


def conv_weights(filters):
    """TensorFlow's (kh, kw, in, out) filters in ONNX's (out, in, kh, kw)."""
    return filters.transpose(3, 2, 0, 1)


def depthwise_weights(filters):
    """TensorFlow's (kh, kw, channels, 1) depthwise filters in ONNX's (channels, 1, kh, kw)."""
    return filters.transpose(2, 3, 0, 1)


class Shape:
    """The spatial size a layer works on, followed through the network."""

    def __init__(self, size):
        self.size = size

    def step(self, kernel, stride, same):
        pads = same_pads(self.size, kernel, stride) if same else (0, 0, 0, 0)
        self.size = (self.size + pads[0] + pads[2] - kernel) // stride + 1
        return pads


def normalized(graph, x, scale, shift):
    """x * scale + shift per RGB channel."""
    # Shaped (3, 1, 1), not (1, 3, 1, 1): OpenCV 4.6 runs the latter on batches of one or three only.
    scaled = graph.node("Mul", [x, graph.constant("scale", np.reshape(scale, (3, 1, 1)))], "mul")
    return graph.node("Add", [scaled, graph.constant("shift", np.reshape(shift, (3, 1, 1)))], "add")


def detector(weights):
    """SSD with a MobileNet v1 body: the six box predictors' raw outputs, NCHW."""
    size = model_files.DETECTOR_INPUT
    graph = Graph("face_detector", "image", 3, size)
    shape = Shape(size)
    x = normalized(graph, "image", [1 / 127.5] * 3, [-1.0] * 3)

    def pointwise(x, prefix, index, stride):
        filters = weights[f"{prefix}/Conv2d_{index}_pointwise/weights"]
        offset = weights[f"{prefix}/Conv2d_{index}_pointwise/convolution_bn_offset"]
        pads = shape.step(filters.shape[0], stride, same=True)
        out = graph.conv(x, conv_weights(filters), offset, stride, pads)
        return graph.relu6(out)

    def depthwise(x, index, stride):
        prefix = f"MobilenetV1/Conv2d_{index}_depthwise"
        filters = depthwise_weights(weights[f"{prefix}/depthwise_weights"])
        factor = weights[f"{prefix}/BatchNorm/gamma"] / np.sqrt(
            weights[f"{prefix}/BatchNorm/moving_variance"] + BATCH_NORM_EPSILON
        )
        bias = weights[f"{prefix}/BatchNorm/beta"] - weights[f"{prefix}/BatchNorm/moving_mean"] * factor
        pads = shape.step(filters.shape[2], stride, same=True)
        out = graph.conv(x, filters * factor[:, None, None, None], bias, stride, pads, group=filters.shape[0])
        return graph.relu6(out)

    x = pointwise(x, "MobilenetV1", 0, 2)
    conv11 = None
    for index in range(1, 14):
        x = depthwise(x, index, 2 if index in (2, 4, 6, 12) else 1)
        x = pointwise(x, "MobilenetV1", index, 1)
        if index == 11:
            conv11 = (x, shape.size)
    features = [conv11, (x, shape.size)]
    for index in range(8):
        x = pointwise(x, "Prediction", index, 2 if index % 2 else 1)
        if index % 2:
            features.append((x, shape.size))

    for index, (feature, feature_size) in enumerate(features):
        for kind in ("BoxEncodingPredictor", "ClassPredictor"):
            prefix = f"Prediction/BoxPredictor_{index}/{kind}"
            filters = weights[f"{prefix}/weights"]
            out = graph.conv(feature, conv_weights(filters), weights[f"{prefix}/biases"], 1, (0, 0, 0, 0))
            name = f"{'boxes' if kind == 'BoxEncodingPredictor' else 'classes'}_{index}"
            graph.output(out, name, [BATCH, filters.shape[3], feature_size, feature_size])
    return graph.model()


def anchors(weights):
    """The detector's 5118 anchor boxes (y0, x0, y1, x1, relative), kept beside the network."""
    return weights["Output/extra_dim"].reshape(-1, 4)


def landmarks(weights):
    """The 68-point network: four dense blocks of separable convolutions, then a dense layer."""
    size = model_files.LANDMARKS_INPUT
    graph = Graph("face_landmarks", "face", 3, size)
    shape = Shape(size)
    x = normalized(graph, "face", [1 / 255] * 3, [-m / 255 for m in MEAN_RGB])

    def separable(x, prefix, stride):
        depthwise = depthwise_weights(weights[f"{prefix}/depthwise_filter"])
        pads = shape.step(depthwise.shape[2], stride, same=True)
        out = graph.conv(x, depthwise, np.zeros(depthwise.shape[0]), stride, pads, group=depthwise.shape[0])
        pointwise = conv_weights(weights[f"{prefix}/pointwise_filter"])
        return graph.conv(out, pointwise, weights[f"{prefix}/bias"], 1, (0, 0, 0, 0))

    def relu(x):
        return graph.node("Relu", [x], "relu")

    def add(a, b):
        return graph.node("Add", [a, b], "add")

    for block in range(4):
        prefix = f"dense{block}"
        if block == 0:
            filters = weights[f"{prefix}/conv0/filters"]
            pads = shape.step(filters.shape[0], 2, same=True)
            out1 = relu(graph.conv(x, conv_weights(filters), weights[f"{prefix}/conv0/bias"], 2, pads))
        else:
            out1 = relu(separable(x, f"{prefix}/conv0", 2))
        # Each block's input sums grow by one term: each sum is the one before plus a term.
        sum2 = add(out1, separable(out1, f"{prefix}/conv1", 1))
        sum3 = add(sum2, separable(relu(sum2), f"{prefix}/conv2", 1))
        sum4 = add(sum3, separable(relu(sum3), f"{prefix}/conv3", 1))
        x = relu(sum4)
    pooled = graph.node("AveragePool", [x], "pool", kernel_shape=[7, 7], strides=[2, 2])
    flat = graph.node("Flatten", [pooled], "flat", axis=1)
    fc = graph.dense(flat, weights["fc/weights"], weights["fc/bias"])
    graph.output(fc, "points", [BATCH, 136])
    return graph.model()


def descriptor(weights):
    """The 128-value descriptor: a ResNet of 29 convolutions on a 150 x 150 face."""
    size = model_files.DESCRIPTOR_INPUT
    graph = Graph("face_descriptor", "face", 3, size)
    shape = Shape(size)
    x = normalized(graph, "face", [1 / 255] * 3, [-m / 255 for m in MEAN_RGB])

    def conv(x, prefix, stride, relu, same):
        filters = weights[f"{prefix}/conv/filters"]
        scale = weights[f"{prefix}/scale/weights"]
        bias = weights[f"{prefix}/conv/bias"] * scale + weights[f"{prefix}/scale/biases"]
        pads = shape.step(filters.shape[0], stride, same)
        out = graph.conv(x, conv_weights(filters) * scale[:, None, None, None], bias, stride, pads)
        return graph.node("Relu", [out], "relu") if relu else out

    def residual(x, prefix):
        out = conv(x, f"{prefix}/conv1", 1, True, True)
        out = conv(out, f"{prefix}/conv2", 1, False, True)
        return graph.node("Relu", [graph.node("Add", [out, x], "add")], "relu")

    def residual_down(x, prefix, channels_in):
        size_in = shape.size
        out = conv(x, f"{prefix}/conv1", 2, True, False)
        out = conv(out, f"{prefix}/conv2", 1, False, True)
        pooled = graph.node("AveragePool", [x], "pool", kernel_shape=[2, 2], strides=[2, 2])
        pooled_size = (size_in - 2) // 2 + 1
        channels_out = weights[f"{prefix}/conv2/conv/filters"].shape[3]
        if shape.size != pooled_size:
            # The package pads the convolution's output with zeros at the bottom and right.
            extra = pooled_size - shape.size
            out = graph.node("Pad", [out], "pad", mode="constant", pads=[0, 0, 0, 0, 0, 0, extra, extra])
            shape.size = pooled_size
        if channels_out != channels_in:
            # ... and the pooled input with zero channels after its own.
            extra = channels_out - channels_in
            pooled = graph.node("Pad", [pooled], "pad", mode="constant", pads=[0, 0, 0, 0, 0, extra, 0, 0])
        return graph.node("Relu", [graph.node("Add", [pooled, out], "add")], "relu")

    x = conv(x, "conv32_down", 2, True, False)
    x = graph.node("MaxPool", [x], "pool", kernel_shape=[3, 3], strides=[2, 2])
    shape.size = (shape.size - 3) // 2 + 1
    channels = 32
    for prefix in ("conv32_1", "conv32_2", "conv32_3"):
        x = residual(x, prefix)
    for width, count in ((64, 3), (128, 2), (256, 2)):
        x = residual_down(x, f"conv{width}_down", channels)
        channels = width
        for index in range(1, count + 1):
            x = residual(x, f"conv{width}_{index}")
    x = residual_down(x, "conv256_down_out", channels)
    pooled = graph.node("GlobalAveragePool", [x], "mean")
    flat = graph.node("Flatten", [pooled], "flat", axis=1)
    fc = graph.dense(flat, weights["fc"], np.zeros(weights["fc"].shape[1]))
    graph.output(fc, "descriptor", [BATCH, 128])
    return graph.model()


def convert(weights_dir, out_dir):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    detector_weights = read_weights(weights_dir, "ssd_mobilenetv1_model")
    built = {
        model_files.DETECTOR_FILE: detector(detector_weights),
        model_files.LANDMARKS_FILE: landmarks(read_weights(weights_dir, "face_landmark_68_model")),
        model_files.DESCRIPTOR_FILE: descriptor(read_weights(weights_dir, "face_recognition_model")),
    }
    for name, model in built.items():
        write_atomically(out_dir / name, model.SerializeToString())
    buffer = io.BytesIO()
    np.save(buffer, anchors(detector_weights).astype(np.float32))
    write_atomically(out_dir / model_files.ANCHORS_FILE, buffer.getvalue())
    return sorted(built) + [model_files.ANCHORS_FILE]


def main(argv):
    if len(argv) != 3:
        print("usage: python -m face_matcher.convert WEIGHTS_DIR OUT_DIR", file=sys.stderr)
        return 2
    try:
        written = convert(argv[1], argv[2])
    except (WeightsError, OSError, KeyError) as error:
        print(f"face_matcher.convert: {error}", file=sys.stderr)
        return 1
    print(f"face_matcher.convert: wrote {', '.join(written)} to {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
