/*
 * Maps private zero-filled pages for the object's lifetime; a mapping that fails throws
 * std::bad_alloc, so no object exists without its memory.
 */
#include "host_memory.h"

#include <sys/mman.h>

#include <new>

namespace vboard {

HostMemory::HostMemory(uint32_t size) : size_(size) {
    void *pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) {
        throw std::bad_alloc();
    }
    bytes_ = static_cast<uint8_t *>(pages);
}

HostMemory::~HostMemory() {
    ::munmap(bytes_, size_);
}

}  // namespace vboard
