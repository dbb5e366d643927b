// What a debugger asks of the core: breakpoints that stop a run before the
// instruction at their address, watchpoints that stop it before an access
// retires, and a range the run may not leave. None of them patches code:
// breakpoints and ranges are instruction hooks, watchpoints take the
// watched pages' access rights away, so that only the accesses to those
// pages take the slow path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct uc_struct;

namespace vboard {

enum class WatchAccess : unsigned { READ = 1, WRITE = 2, ACCESS = 3 };

struct DebugHit {
    enum class Kind {
        BREAKPOINT,   // at address, not yet executed
        WATCHPOINT,   // an access to address, not yet done; pc at the instruction
        LEFT_RANGE,   // the first instruction outside the step range, not yet executed
    } kind;
    uint32_t address = 0;
    WatchAccess access = WatchAccess::WRITE;  // the watchpoint's kind
};

class CoreDebug {
public:
    // The memory map as the debugger needs it. Code runs from ROM and RAM.
    // Watched RAM loses access rights page by page, a watched device as a
    // whole (its callbacks see offsets from its own base, which a split of
    // the region would move); ROM is not watched.
    struct Region {
        enum class Kind { ROM, RAM, DEVICE } kind;
        uint32_t base;
        uint32_t size;
    };

    // Part of the core: it alone hands over the engine, and tells of the
    // regions as it maps them.
    explicit CoreDebug(uc_struct *uc) : uc_(uc) {}
    void add_region(Region region) { regions_.push_back(region); }
    ~CoreDebug();
    CoreDebug(const CoreDebug &) = delete;
    CoreDebug &operator=(const CoreDebug &) = delete;

    bool insert_breakpoint(uint32_t address);
    bool remove_breakpoint(uint32_t address);
    bool has_breakpoint(uint32_t address) const;
    // false where the range is not all in RAM or a device.
    bool insert_watchpoint(uint32_t address, uint32_t length, WatchAccess access);
    bool remove_watchpoint(uint32_t address, uint32_t length, WatchAccess access);
    void remove_all();

    // Until clear_range(), a run stops at the first instruction outside
    // [begin, end) that it comes to after its first.
    void set_range(uint32_t begin, uint32_t end);
    void clear_range();
    // A range is set and address is outside it: where a range step ends.
    bool outside_range(uint32_t address) const {
        return range_hooks_[0] != 0 && (address < range_begin_ || address >= range_end_);
    }

    // While a single instruction is stepped from `from`, hooks on that
    // instruction do not stop it: that is how a run leaves a breakpoint.
    void stepping_from(std::optional<uint32_t> from) { step_from_ = from; }
    // Code that the core carries out itself rather than the engine (a
    // hint) meets its breakpoint or the end of the step range here: true,
    // with the hit recorded, where one stops the run before it.
    bool stops_before(uint32_t address);
    // Whether a run from address has to step its first instruction alone.
    bool must_step_first(uint32_t address) const { return has_breakpoint(address) || range_hooks_[0] != 0; }
    // An access to a page whose rights a watchpoint took: false stops the
    // run before it (a watchpoint's), true lets it go on as if the page had
    // all its rights; nothing if the page is not one of ours (a real fault).
    std::optional<bool> on_protected(bool write, uint32_t address, int size, int64_t value);

    // While suspended nothing stops a run: a replay that only has to get
    // somewhere, or a step past a stop.
    void suspend(bool on) { suspended_ = on; }
    // What stopped the last run, if it was one of these.
    std::optional<DebugHit> take_hit();
    // Drops every translation of code, so that hooks set since take effect:
    // range by range, as flushing the engine's whole translation buffer
    // clears a gigabyte.
    void forget_translations();
    bool active() const { return !breakpoints_.empty() || !watchpoints_.empty() || range_hooks_[0] != 0; }
    bool watching() const { return !watchpoints_.empty(); }
    // Called before the watchpoints change what rights pages have: whoever
    // took rights away for another reason gives them back first.
    void before_rights_change(std::function<void()> listener) { before_rights_change_.push_back(std::move(listener)); }

private:
    struct Breakpoint {
        uint32_t address;
        size_t hook;
    };
    struct Watchpoint {
        uint32_t address;
        uint32_t length;
        WatchAccess access;
    };

    void apply_protection();
    const Region *region_of(uint32_t address) const;
    bool within_one_region(uint32_t address, uint32_t length) const;
    void stop_with(DebugHit hit);

    static void breakpoint_hook(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void range_hook(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void every_instruction_hook(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static bool protection_hook(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);

    uc_struct *uc_;

    std::vector<std::function<void()>> before_rights_change_;
    std::vector<Region> regions_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    // Pages (or whole devices) whose rights were taken: base, size, rights left.
    struct Protected {
        uint32_t base;
        uint32_t size;
        uint32_t rights;
    };
    std::vector<Protected> protected_;
    size_t protection_hook_ = 0;
    // While watching, a hook on every instruction keeps the engine's pc
    // exact at each access, so a watch stop shows the accessing instruction.
    size_t exact_pc_hook_ = 0;
    size_t range_hooks_[2] = {0, 0};
    std::optional<uint32_t> step_from_;
    uint32_t range_begin_ = 0, range_end_ = 0;
    bool suspended_ = false;
    std::optional<DebugHit> hit_;
};

}  // namespace vboard
