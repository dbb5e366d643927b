// Guarded RAM: code in SRAM that runs often is counted from a table, as ROM
// is, without its bytes compared each time it runs. The engine does not see
// the firmware's own stores into code, so the pages that hold such code are
// guarded: the engine takes stores into them as into ROM, this class makes
// each store itself, and the page's blocks are looked at afresh. A page
// that is written while guarded gets its right to be written back at the
// next stop, and after a few such times stays unguarded: code that keeps
// writing next to itself runs as code in RAM does everywhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "code_blocks.h"
#include "core_debug.h"

struct uc_struct;

namespace vboard {

class GuardedRam {
public:
    // What a store into a guarded page asks of the core: before_forgetting,
    // that the block running now be recorded whole, as the table is about
    // to forget it; stop_soon, that the next block stop, so that the page
    // is freed with the engine stopped.
    struct Calls {
        std::function<void()> before_forgetting;
        std::function<void()> stop_soon;
    };
    // The most RAM one table covers: the chip's SRAM, not an external RAM.
    static constexpr uint32_t LARGEST = 1 << 20;

    GuardedRam(uc_struct *uc, CodeBlocks &blocks, CoreDebug &debug, Calls calls)
        : uc_(uc), blocks_(blocks), debug_(debug), calls_(std::move(calls)) {}
    GuardedRam(const GuardedRam &) = delete;
    GuardedRam &operator=(const GuardedRam &) = delete;

    // The RAM whose pages may be guarded, as the host sees it; false (and
    // RAM is only ever compared) without the engine's page size or hook.
    bool set_up(uint32_t base, uint32_t size, uint8_t *bytes);
    bool active() const { return page_size_ != 0; }
    // A block of guarded RAM ran HOT_RUNS times from the bytes it was
    // decoded from: true if it must stop at its start, so that its pages are
    // guarded with the engine out of the way; it is counted from the table
    // from then on.
    bool hot_block(uint32_t at, uint32_t size, uint32_t instructions);
    // Pages wait to change their rights; with the engine stopped, they do.
    bool changes_pending() const { return !page_changes_.empty(); }
    void apply_changes();
    // Every page writable again, nothing counted from the table.
    void free_pages();
    // Blocks that may reach into [begin, end) are counted from their bytes
    // again, and count their runs afresh.
    void forget(uint32_t begin, uint32_t end);

private:
    struct Page {
        bool guarded = false;  // the engine takes stores into it as into ROM
        bool freeing = false;  // a store came: its right to be written comes back
        unsigned strikes = 0;  // times freed
    };
    bool on_store(uint32_t address, int size, int64_t value);
    uint32_t page_of(uint32_t address) const { return address & ~(page_size_ - 1); }

    uc_struct *uc_;
    CodeBlocks &blocks_;
    CoreDebug &debug_;
    Calls calls_;
    uint32_t page_size_ = 0;  // 0: no RAM guarded
    uint32_t base_ = 0;
    uint32_t size_ = 0;
    uint8_t *bytes_ = nullptr;
    std::unordered_map<uint32_t, Page> pages_;  // by page address
    // To be made when the engine stops: pages to guard (true) or free.
    std::vector<std::pair<uint32_t, bool>> page_changes_;
    // A block to count from the table once its pages are guarded.
    struct {
        uint32_t address, size, instructions;
    } guard_for_{0, 0, 0};
};

}  // namespace vboard
