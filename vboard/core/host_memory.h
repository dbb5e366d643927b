// Anonymous host pages for one of the board's memories, which the engine
// runs on and the core reads code from directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

// Pages never touched take no memory, as the engine's own would not.
class HostMemory {
public:
    explicit HostMemory(uint32_t size);
    ~HostMemory();
    HostMemory(const HostMemory &) = delete;
    HostMemory &operator=(const HostMemory &) = delete;
    uint8_t *bytes() const { return bytes_; }

private:
    uint8_t *bytes_;
    size_t size_;
};

}  // namespace vboard
