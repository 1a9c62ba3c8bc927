// The depth filters' AVX-512 kernels (16 floats a vector).
#define KELVORA_FILTER_ISA avx512
#define KELVORA_FILTER_LANES 16
#include "filters/depth_filters_lanes.hpp"
