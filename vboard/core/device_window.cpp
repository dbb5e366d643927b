#include "device_window.h"

#include <unicorn/unicorn.h>

namespace vboard {

DeviceWindow::DeviceWindow(Engine &engine, uint32_t base, uint32_t size, Device &device, Owner &owner)
    : engine_(engine), base_(base), size_(size), device_(device), owner_(owner), image_(size) {
    engine_.map_device(base, size, device);
    auto on_store = +[](uc_struct *, uc_mem_type, uint64_t address, int width, int64_t value, void *self) {
        auto &window = *static_cast<DeviceWindow *>(self);
        // With the device mapped a refused store is a debugger's
        // watchpoint, which its own hook takes.
        if (!window.served_) return false;
        const uint32_t mask = width >= 4 ? UINT32_MAX : (1u << (8 * width)) - 1;
        window.owner_.store(static_cast<uint32_t>(address) - window.base_, static_cast<unsigned>(width),
                            static_cast<uint32_t>(value) & mask);
        return true;  // taken: the image changes only as the owner keeps it
    };
    engine_.add_hook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_store), this, base, base + size - 1,
                     "device window store hook");
}

bool DeviceWindow::apply() {
    if (wanted_ == served_) return false;
    engine_.unmap(base_, size_);
    if (wanted_) {
        engine_.map_image(base_, size_, image_.bytes());
    } else {
        engine_.map_device(base_, size_, device_);
    }
    served_ = wanted_;
    return true;
}

}  // namespace vboard
