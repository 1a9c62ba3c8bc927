#include "virtual/board/virtual_device.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace Kelvora::Virtual {

namespace {
constexpr size_t kPage = 4096;
}

// Buffer memory is mapped pages of its own, as a driver's buffers are: freed,
// it goes back to the system at once instead of staying in the C allocator's
// heap, where streams that start and stop with buffers of several megabytes
// would leave hundreds of megabytes resident.
BufferMemory::BufferMemory(size_t length) : length_(length) {
    mapped_ = (length + kPage - 1) / kPage * kPage;
    if (mapped_ == 0) mapped_ = kPage;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
}

BufferMemory::~BufferMemory() {
    ::munmap(data_, mapped_);
}

}  // namespace Kelvora::Virtual
