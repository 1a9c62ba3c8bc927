// The memory of the arrays the copying accessors return. A 640 x 480 plane
// is 1.2 MB: malloc serves a block that size from the top of the heap, and
// once a frame's planes are freed the heap's free top passes the trim
// threshold, so the pages go back to the kernel and the next frame's copies
// fault in about 900 fresh, zeroed pages (2.5-3 ms a frame, where the three
// copies take 150 us). Plane arrays therefore take their memory from NumPy's
// allocator hook with a small cache of freed blocks: a block that a dead
// plane array gave back is handed, still mapped, to the next array of that
// size. The arrays stay ordinary NumPy arrays that own their data: NumPy
// frees each through the allocator it came from, and only memory no array
// uses any more is ever reused. Every block is a malloc block, cached or
// not, so malloc's own settings stay untouched.
//
// NumPy older than 1.22 has no allocator hook: the arrays are then allocated
// as before.
#pragma once

#include <pybind11/pybind11.h>

namespace Kelvora {

class PlaneMemory {
public:
    // While one lives, the NumPy arrays this thread creates take their
    // memory from the cache; the allocator in use before comes back after.
    class Scope {
    public:
        explicit Scope(const PlaneMemory& memory);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PyObject* (*set_handler_)(PyObject*);
        PyObject* previous_ = nullptr;  // the allocator to restore, when ours was set
    };

    // Frees every cached block: called when a stream ends, so memory that
    // only a running stream would reuse does not outlive it.
    static void releaseCached();

    // The one instance (made on first use, with the interpreter lock held).
    static const PlaneMemory& get();

private:
    PlaneMemory();

    using SetHandler = PyObject* (*)(PyObject*);  // NumPy's PyDataMem_SetHandler
    SetHandler set_handler_ = nullptr;            // null: NumPy has no allocator hook
    PyObject* handler_ = nullptr;                 // the capsule NumPy keeps in each array
};

}  // namespace Kelvora
