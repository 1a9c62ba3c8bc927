// The depth filters' AVX2 kernels (8 floats a vector).
#define KELVORA_FILTER_ISA avx2
#define KELVORA_FILTER_LANES 8
#include "filters/depth_filters_lanes.hpp"
