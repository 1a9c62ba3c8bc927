// The depth filters' NEON kernels (4 floats a vector).
#define KELVORA_FILTER_ISA neon
#define KELVORA_FILTER_LANES 4
#include "filters/depth_filters_lanes.hpp"
