#include "board_snapshot.h"

#include <algorithm>
#include <cstring>

namespace vboard {

namespace {

bool all_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

bool same(const BoardSnapshot::Page &page, std::span<const uint8_t> bytes) {
    if (!page) return all_zero(bytes);
    return page->size() == bytes.size() && std::memcmp(page->data(), bytes.data(), bytes.size()) == 0;
}

// Comparing a page with the one before costs a read of the memory, which
// at memory speed is a few milliseconds for the largest external RAM;
// tracking writes instead would cost the engine's every store, live.
//
// A page the same as the one before it in the same memory shares its bytes
// too: erased flash, all ones, then costs one page, not a page a page.
BoardSnapshot::Page page_of(std::span<const uint8_t> bytes, const BoardSnapshot::Page *before,
                            const BoardSnapshot::Page *neighbour) {
    if (before && same(*before, bytes)) return *before;
    if (all_zero(bytes)) return nullptr;
    if (neighbour && *neighbour && same(*neighbour, bytes)) return *neighbour;
    return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace

BoardSnapshot::BoardSnapshot(Board &board, const BoardSnapshot *previous) : instructions_(board.instructions()) {
    StateWriter writer;
    board.state(writer);
    state_ = writer.take();
    const auto places = board.core().memories();
    const bool shares = previous && previous->memories_.size() == places.size();
    for (size_t m = 0; m < places.size(); ++m) {
        const std::span<uint8_t> bytes = places[m].bytes;
        const std::vector<Page> *before = shares ? &previous->memories_[m] : nullptr;
        std::vector<Page> pages;
        for (size_t at = 0, p = 0; at < bytes.size(); at += PAGE_BYTES, ++p) {
            const auto page = bytes.subspan(at, std::min<size_t>(PAGE_BYTES, bytes.size() - at));
            pages.push_back(page_of(page, before && p < before->size() ? &(*before)[p] : nullptr,
                                    pages.empty() ? nullptr : &pages.back()));
        }
        memories_.push_back(std::move(pages));
    }
}

// Only pages that differ are written, and only the code translated from
// them is dropped: going back a little costs a little.
void BoardSnapshot::restore(Board &board) const {
    Core &core = board.core();
    const auto places = core.memories();
    if (places.size() != memories_.size()) throw StateError("the state is of a board with other memories");
    for (size_t m = 0; m < places.size(); ++m) {
        const std::span<uint8_t> bytes = places[m].bytes;
        if ((bytes.size() + PAGE_BYTES - 1) / PAGE_BYTES != memories_[m].size()) {
            throw StateError("the state is of a board with other memories");
        }
        for (size_t at = 0, p = 0; at < bytes.size(); at += PAGE_BYTES, ++p) {
            const auto live = bytes.subspan(at, std::min<size_t>(PAGE_BYTES, bytes.size() - at));
            const Page &page = memories_[m][p];
            if (same(page, live)) continue;
            if (page && page->size() != live.size()) throw StateError("the state is of a board with other memories");
            if (page) {
                std::memcpy(live.data(), page->data(), live.size());
            } else {
                std::memset(live.data(), 0, live.size());
            }
            core.forget_code(places[m].base + static_cast<uint32_t>(at), static_cast<uint32_t>(live.size()));
        }
    }
    StateReader reader(state_);
    board.state(reader);
    reader.finish();
}

size_t BoardSnapshot::bytes_beside(std::unordered_set<const void *> &seen) const {
    size_t bytes = state_.size() + sizeof *this;
    for (const auto &pages : memories_) {
        bytes += pages.size() * sizeof(Page);
        for (const Page &page : pages) {
            if (page && seen.insert(page.get()).second) bytes += page->size();
        }
    }
    return bytes;
}

}  // namespace vboard
