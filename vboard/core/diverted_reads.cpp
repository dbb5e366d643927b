#include "diverted_reads.h"

#include <unicorn/unicorn.h>

namespace vboard {

bool DivertedReads::possible() {
#if UC_API_MAJOR > 2 || (UC_API_MAJOR == 2 && UC_API_MINOR >= 1)
    return true;
#else
    return false;
#endif
}

// The memory becomes unreadable to the engine, so that a read of it comes
// to the core's bad access hook, which lets it go on after before_read. The
// engine keeps a page it has read in its TLB, past the protection: the TLB
// is flushed as the diversion starts (the store that starts it has done
// with its entry) and after each diverted read is done, never inside one,
// whose load still uses the entry it looked up.
void DivertedReads::start(uint32_t base, uint32_t size, std::function<void(uint32_t, unsigned)> before_read) {
    diverted_ = Diverted{base, size, std::move(before_read)};
    ending_ = false;
    engine_.protect(base, size, UC_PROT_NONE, "divert reads");
    engine_.flush_tlb("divert reads");
    if (after_hook_ == 0) {
        auto after_read = +[](uc_struct *uc, uc_mem_type, uint64_t, int, int64_t, void *) { uc_ctl_flush_tlb(uc); };
        after_hook_ = engine_.add_hook(UC_HOOK_MEM_READ_AFTER, reinterpret_cast<void *>(after_read), this, base,
                                       base + size - 1, "divert reads");
    }
}

// From inside a diverted read the engine still holds the page it reads
// from: the rights change once the engine has stopped at the next block.
void DivertedReads::end() {
    if (!diverted_) return;
    if (in_read_) {
        ending_ = true;
        stop_soon_();
        return;
    }
    engine_.protect(diverted_->base, diverted_->size, UC_PROT_READ | UC_PROT_EXEC, "end diverted reads");
    engine_.flush_tlb("end diverted reads");
    if (after_hook_ != 0) engine_.remove_hook(after_hook_);
    after_hook_ = 0;
    diverted_.reset();
    ending_ = false;
}

void DivertedReads::read(uint32_t address, unsigned width) {
    // Once it is ending, the memory holds its own bytes again.
    if (ending_) return;
    in_read_ = true;
    diverted_->before_read(address, width);
    in_read_ = false;
}

}  // namespace vboard
