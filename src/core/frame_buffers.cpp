/*
 * Holds the sample memory behind the pool's nodes and its capture cache. A buffer allocates its
 * planes zeroed when it is built and frees them when it is destroyed, so a pointer from getData is
 * borrowed and ends with the buffer. Asked for a plane it does not have, a buffer gives null from
 * getData and an error from getFormat, which then leaves out untouched.
 */
#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

KelvoraFrameBuffer::~KelvoraFrameBuffer() = default;

// Element counts are products of two 32-bit values in unsigned 32-bit
// arithmetic, as the pool sizes them.
static size_t elements(uint32_t width, uint32_t height) {
    // The product wraps before it widens to size_t: 65536 x 65536 gives 0. setOutputType refuses
    // such a plane before it builds a pool.
    return static_cast<uint32_t>(width * height);
}

RawData::RawData(uint32_t width, uint32_t height)
    : data(new int16_t[elements(width, height)]()), format{width, height, FrameType::RAW, 0} {}

RawData::~RawData() {
    delete[] data;
}

void RawData::setTimestamp(uint64_t t) {
    format.timestamp = t;
}

void* RawData::getData(FrameType plane) {
    return plane == FrameType::RAW ? data : nullptr;
}

int RawData::getFormat(FrameType plane, FrameDataFormat& out) {
    if (plane != FrameType::RAW) return KelvoraUnkownError;
    out = format;
    return KelvoraSuccess;
}

// The allocation follows bytes alone; width and height are only reported through getFormat, so the
// caller must keep the three in step.
CacheData::CacheData(uint32_t width, uint32_t height, size_t bytes)
    : data(new uint8_t[bytes]()), format{width, height, FrameType::CACHE, 0} {}

CacheData::~CacheData() {
    delete[] data;
}

void CacheData::setTimestamp(uint64_t t) {
    format.timestamp = t;
}

void* CacheData::getData(FrameType plane) {
    return plane == FrameType::CACHE ? data : nullptr;
}

int CacheData::getFormat(FrameType plane, FrameDataFormat& out) {
    if (plane != FrameType::CACHE) return KelvoraUnkownError;
    out = format;
    return KelvoraSuccess;
}

DepthData::DepthData(uint32_t width, uint32_t height)
    : confidence(nullptr),
      amplitude(nullptr),
      depth(nullptr),
      depth_format{width, height, FrameType::DEPTH, 0},
      confidence_format{width, height, FrameType::CONFIDENCE, 0} {
    const size_t n = elements(width, height);
    // unique_ptr until all three exist, so a failed allocation leaks nothing.
    std::unique_ptr<float[]> c(new float[n]()), a(new float[n]()), d(new float[n]());
    confidence = c.release();
    amplitude = a.release();
    depth = d.release();
}

DepthData::~DepthData() {
    delete[] depth;
    delete[] amplitude;
    delete[] confidence;
}

// Both formats take the time, since amplitude has no format of its own and reports the confidence
// one.
void DepthData::setTimestamp(uint64_t t) {
    depth_format.timestamp = t;
    confidence_format.timestamp = t;
}

void* DepthData::getData(FrameType plane) {
    switch (plane) {
        case FrameType::CONFIDENCE: return confidence;
        case FrameType::DEPTH: return depth;
        case FrameType::AMPLITUDE: return amplitude;
        default: return nullptr;
    }
}

int DepthData::getFormat(FrameType plane, FrameDataFormat& out) {
    switch (plane) {
        case FrameType::DEPTH: out = depth_format; return KelvoraSuccess;
        case FrameType::CONFIDENCE:
        case FrameType::AMPLITUDE: out = confidence_format; return KelvoraSuccess;
        default: return KelvoraUnkownError;
    }
}

}  // namespace Kelvora
