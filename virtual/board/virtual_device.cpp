#include "virtual/board/virtual_device.hpp"

#include <cstdlib>
#include <new>

namespace Kelvora::Virtual {

namespace {
constexpr size_t kPage = 4096;
}

BufferMemory::BufferMemory(size_t length) : length_(length) {
    const size_t rounded = (length + kPage - 1) / kPage * kPage;
    data_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, rounded == 0 ? kPage : rounded));
    if (!data_) throw std::bad_alloc();
}

BufferMemory::~BufferMemory() {
    std::free(data_);
}

}  // namespace Kelvora::Virtual
