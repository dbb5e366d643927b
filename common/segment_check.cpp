/*
 * Checks that the pieces of an image fit the given memories and do not collide, throwing FileError
 * at the first problem found. check_segments runs the placement pass before the overlap pass, so a
 * misplaced piece is reported ahead of an overlap. Both passes skip pieces of size zero and apply
 * the 32-bit limit themselves, since each can be called alone. Ranges are half-open 64-bit values
 * until address_range turns them into inclusive text.
 */
#include "segment_check.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "program_file.h"

namespace common {

namespace {

// "flash, RAM and external RAM"
std::string memory_names(std::span<const Memory> memories) {
    std::string names;
    for (size_t i = 0; i < memories.size(); ++i) {
        if (i > 0) names += i + 1 == memories.size() ? " and " : ", ";
        names += memories[i].name;
    }
    return names.empty() ? "any memory" : names;
}

std::string located(const SegmentView &piece) {
    return piece.what + " at " + address_range(piece.address, piece.end());
}

// Its range would be printed past 32 bits: it is said in bytes instead.
void check_address_space(const SegmentView &piece) {
    // An end of exactly 0x100000000 passes: end is exclusive, so the last byte is then 0xffffffff.
    if (piece.end() > uint64_t{1} << 32) {
        char start[16];
        std::snprintf(start, sizeof start, "0x%08llx", static_cast<unsigned long long>(piece.address));
        throw FileError(piece.what + " (" + std::to_string(piece.size()) + " bytes at " + start +
                        ") runs past 0xffffffff");
    }
}

void check_one_inside(const SegmentView &piece, std::span<const Memory> memories) {
    check_address_space(piece);
    for (const auto &memory : memories) {
        if (memory.contains(piece.address, piece.end())) {
            return;
        }
    }
    // No memory holds the whole piece, so a match on its first byte tells one that is too long
    // from one that starts in the wrong place. With a memory of 0x1000 bytes at 0, a piece of
    // 0x200 bytes at 0xf00 ends at 0x1100 and is reported here.
    for (const auto &memory : memories) {
        if (memory.contains(piece.address, piece.address + 1)) {
            throw FileError(located(piece) + " runs past the end of " + std::string(memory.name) + " (" +
                            address_range(memory.base, uint64_t{memory.base} + memory.size) + ")");
        }
    }
    throw FileError(located(piece) + " is outside " + memory_names(memories));
}

}  // namespace

std::string address_range(uint64_t begin, uint64_t end) {
    end = std::min(end, uint64_t{1} << 32);
    char text[48];
    // The range must not be empty: end - 1 is printed as its last byte.
    std::snprintf(text, sizeof text, "0x%08llx-0x%08llx", static_cast<unsigned long long>(begin),
                  static_cast<unsigned long long>(end - 1));
    return text;
}

void check_inside(std::span<const SegmentView> pieces, std::span<const Memory> memories) {
    for (const auto &piece : pieces) {
        if (piece.size() != 0) check_one_inside(piece, memories);
    }
}

void check_apart(std::span<const SegmentView> pieces) {
    std::vector<const SegmentView *> by_address;
    for (const auto &piece : pieces) {
        if (piece.size() == 0) continue;
        check_address_space(piece);
        by_address.push_back(&piece);
    }
    std::stable_sort(by_address.begin(), by_address.end(),
                     [](const SegmentView *a, const SegmentView *b) { return a->address < b->address; });
    // With the pieces sorted by start, neighbours are enough: if any two overlap, some adjacent
    // pair does too.
    for (size_t i = 1; i < by_address.size(); ++i) {
        if (by_address[i]->address < by_address[i - 1]->end()) {
            // Both pointers lead into the same span, so the smaller one is the earlier piece
            // whatever the addresses are.
            const auto [first, second] = std::minmax(by_address[i - 1], by_address[i]);  // in file order
            throw FileError(located(*second) + " overlaps " + located(*first));
        }
    }
}

void check_segments(std::span<const SegmentView> pieces, std::span<const Memory> memories) {
    check_inside(pieces, memories);
    check_apart(pieces);
}

}  // namespace common
