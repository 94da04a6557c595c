// Winograd F(2x2, 3x3) against XNNPACK's own convolution on the 3 x 3 stride-1 shapes of SCRFD
// 2.5g at 640 and YOLOv4 at 608, each as a network of one convolution, the two built in turn
// and their forwards interleaved, at 1, 4 and 15 threads: the measurements behind
// winograd_suits, the shapes it leaves to XNNPACK included. Then the same for the pointwise
// product against XNNPACK's 1 x 1 convolution on shapes of yolox-nano at 416 and YOLOv4 at 608,
// with and without an epilogue (mish's place in YOLOv4): the measurements behind
// pointwise_suits.
#ifndef FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H
#define FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H

namespace framelens {

// rounds x count forwards of each way per shape and thread count, one of each in turn.
void print_conv_shapes(int rounds, int count);
// The pointwise table alone.
void print_pointwise_shapes(int rounds, int count);

}  // namespace framelens

#endif  // FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H
