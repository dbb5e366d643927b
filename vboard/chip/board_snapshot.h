// The whole board at one instruction count: its state walked into bytes,
// and its memories (flash as programmed, SRAM, external RAM) as pages.
// A snapshot taken after another shares every page that has not changed
// since, so a series of them costs the pages written between them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "board.h"

namespace vboard {

class BoardSnapshot {
public:
    static constexpr uint32_t PAGE_BYTES = 4096;
    // A page's bytes; null for a page of zeros, as most of a large
    // external RAM is, which then costs nothing.
    using Page = std::shared_ptr<const std::vector<uint8_t>>;
    // The pages of each of the core's memories, in its order.
    using Memories = std::vector<std::vector<Page>>;

    // previous: an earlier snapshot of the same board, or null.
    explicit BoardSnapshot(Board &board, const BoardSnapshot *previous = nullptr);
    // From a state file's parts; restore() refuses them if they do not fit.
    BoardSnapshot(std::vector<uint8_t> state, Memories memories, uint64_t instructions)
        : state_(std::move(state)), memories_(std::move(memories)), instructions_(instructions) {}

    // The board as it was; throws StateError where this snapshot is not of
    // a board of its kind (other memories, a damaged state).
    void restore(Board &board) const;
    uint64_t instructions() const { return instructions_; }
    const std::vector<uint8_t> &state() const { return state_; }
    const Memories &memories() const { return memories_; }
    // The host memory the snapshot holds that seen does not hold yet,
    // adding its pages to seen: summed over a series, what it costs.
    size_t bytes_beside(std::unordered_set<const void *> &seen) const;

private:
    std::vector<uint8_t> state_;
    Memories memories_;
    uint64_t instructions_ = 0;
};

}  // namespace vboard
