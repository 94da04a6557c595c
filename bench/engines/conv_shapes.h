// Winograd F(2x2, 3x3) against XNNPACK's own convolution on the 3 x 3 stride-1 shapes of SCRFD
// 2.5g at 640 and YOLOv4 at 608, each as a network of one convolution, the two built in turn
// and their forwards interleaved, at 1, 4 and 15 threads: the measurements behind
// winograd_suits, the shapes it leaves to XNNPACK included. Then the same for the matrix
// product (gemm_conv.h) against XNNPACK's convolution on the 1 x 1 shapes of yolox-nano at 416
// and YOLOv4 at 608 and the 3 x 3 ones that Winograd leaves (stride 2, and YOLOv4's 19 x 19 maps
// of 512 channels), with and without an epilogue (mish's place in YOLOv4): the measurements
// behind gemm_conv_suits.
#ifndef FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H
#define FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H

namespace framelens {

// rounds x count forwards of each way per shape and thread count, one of each in turn.
void print_conv_shapes(int rounds, int count);
// The matrix product's table alone.
void print_gemm_shapes(int rounds, int count);

}  // namespace framelens

#endif  // FRAMELENS_BENCH_ENGINES_CONV_SHAPES_H
