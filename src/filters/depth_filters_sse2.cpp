// The depth filters' SSE2 kernels (4 floats a vector).
#define KELVORA_FILTER_ISA sse2
#define KELVORA_FILTER_LANES 4
#include "filters/depth_filters_lanes.hpp"
