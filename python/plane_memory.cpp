#include "plane_memory.hpp"

#include <pybind11/numpy.h>  // where NumPy's C API table is found

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KELVORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORA_ASAN 1
#endif
#endif
#ifdef KELVORA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace py = pybind11;

namespace Kelvora {

namespace {

// NumPy's allocator hook as its C API lays it out (handler version 1); NumPy
// finds the handler in a capsule of this name.
struct DataAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, size_t size);
    void* (*calloc)(void* ctx, size_t nelem, size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, size_t new_size);
    void (*free)(void* ctx, void* ptr, size_t size);
};
struct DataHandler {
    char name[127];
    uint8_t version;
    DataAllocator allocator;
};
constexpr const char* kHandlerCapsule = "mem_handler";

// Slots of NumPy's C API table (stable across NumPy 1.x and 2.x), and the C
// feature version of NumPy 1.22, which brought the hook.
constexpr int kFeatureVersionSlot = 211;  // PyArray_GetNDArrayCFeatureVersion
constexpr int kSetHandlerSlot = 304;      // PyDataMem_SetHandler
constexpr unsigned kHookFeatureVersion = 0x0f;

// Blocks below this size malloc keeps in its bins and reuses without a
// fault; the cache is for plane-sized blocks. A 240 x 180 plane is 169 KiB.
constexpr size_t kSmallestCached = 64 * 1024;
// What the cache keeps at most: the planes of about eight 640 x 480 depth
// frames, one frame in flight for each of eight cameras read in turn.
constexpr size_t kMostCached = 32 * 1024 * 1024;

// While a block waits in the cache no array owns it: under AddressSanitizer
// any read or write of it then is reported, as after a free.
void poison(void* block, size_t size) {
#ifdef KELVORA_ASAN
    ASAN_POISON_MEMORY_REGION(block, size);
#else
    (void)block, (void)size;
#endif
}
void unpoison(void* block, size_t size) {
#ifdef KELVORA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block, (void)size;
#endif
}

// Malloc blocks that plane arrays gave back, oldest first. Arrays may die
// on any thread, so every use locks.
class FreedBlocks {
public:
    // A cached block of exactly `size` bytes (the one freed last), or a new
    // malloc block.
    void* take(size_t size) {
        if (size >= kSmallestCached) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
                if (it->size != size) continue;
                void* data = it->data;
                bytes_ -= size;
                blocks_.erase(std::next(it).base());
                unpoison(data, size);
                return data;
            }
        }
        return std::malloc(size);
    }

    // Keeps `data` for the next array of its size, freeing the oldest blocks
    // when the cache would grow past its bound.
    void give(void* data, size_t size) {
        if (!data) return;
        if (size < kSmallestCached || size > kMostCached) {
            std::free(data);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        size_t oldest = 0;
        while (bytes_ + size > kMostCached) freeBlock(blocks_[oldest++]);
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(oldest));
        poison(data, size);
        blocks_.push_back({data, size});
        bytes_ += size;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Block& block : blocks_) freeBlock(block);
        blocks_.clear();
    }

private:
    struct Block {
        void* data;
        size_t size;
    };

    void freeBlock(const Block& block) {
        unpoison(block.data, block.size);
        std::free(block.data);
        bytes_ -= block.size;
    }

    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t bytes_ = 0;
};

// Never destroyed: arrays may be freed during the interpreter's shutdown,
// after static destructors would have run.
FreedBlocks& freedBlocks() {
    static FreedBlocks* blocks = new FreedBlocks;
    return *blocks;
}

void* allocate(void*, size_t size) {
    return freedBlocks().take(size);
}
void* allocateZeroed(void*, size_t nelem, size_t elsize) {
    return std::calloc(nelem, elsize);
}
void* reallocate(void*, void* data, size_t size) {
    return std::realloc(data, size);
}
void release(void*, void* data, size_t size) {
    freedBlocks().give(data, size);
}

DataHandler planeHandler = {
    "kelvora plane memory", 1, {nullptr, &allocate, &allocateZeroed, &reallocate, &release}};

}  // namespace

PlaneMemory::PlaneMemory() {
    py::module_ multiarray = py::detail::import_numpy_core_submodule("multiarray");
    auto** api =
        static_cast<void**>(PyCapsule_GetPointer(multiarray.attr("_ARRAY_API").ptr(), nullptr));
    if (!api) {
        PyErr_Clear();
        return;
    }
    auto feature_version = reinterpret_cast<unsigned (*)()>(api[kFeatureVersionSlot]);
    if (feature_version() < kHookFeatureVersion) return;
    // Kept for good: every array allocated here refers to it.
    handler_ = PyCapsule_New(&planeHandler, kHandlerCapsule, nullptr);
    if (!handler_) {
        PyErr_Clear();
        return;
    }
    set_handler_ = reinterpret_cast<SetHandler>(api[kSetHandlerSlot]);
}

const PlaneMemory& PlaneMemory::get() {
    static const PlaneMemory* memory = new PlaneMemory;
    return *memory;
}

void PlaneMemory::releaseCached() {
    freedBlocks().clear();
}

// NumPy keeps the allocator in a context variable; a failure to set it only
// means the default allocator serves this array.
PlaneMemory::Scope::Scope(const PlaneMemory& memory) : set_handler_(memory.set_handler_) {
    if (!set_handler_) return;
    previous_ = set_handler_(memory.handler_);
    if (!previous_) PyErr_Clear();
}

PlaneMemory::Scope::~Scope() {
    if (!previous_) return;
    py::error_scope keep_error;  // an error in flight stays as it is
    PyObject* ours = set_handler_(previous_);
    if (!ours) PyErr_Clear();
    Py_XDECREF(ours);
    Py_DECREF(previous_);
}

}  // namespace Kelvora
