// The image loader on any file: ELF, Intel HEX or binary, told apart by the
// contents as for a file whose name says nothing. A file is read or refused
// with ImageError; whatever is read lies inside the board's memories, one
// piece never over another, and its symbols answer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board.h"

namespace {

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "image loader: %s\n", what);
    std::abort();
}

void check_image(const vboard::Image &image, std::span<const vboard::Memory> memories) {
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    for (const auto &segment : image.segments()) {
        const uint64_t begin = segment.address;
        const uint64_t end = begin + segment.bytes.size();
        if (segment.bytes.empty()) broken("an empty segment");
        bool inside = false;
        for (const auto &memory : memories) inside |= memory.contains(begin, end);
        if (!inside) broken("a segment outside the memories");
        taken.emplace_back(begin, end);
        (void)image.describe(segment.address + static_cast<uint32_t>(segment.bytes.size() / 2));
    }
    std::sort(taken.begin(), taken.end());
    for (size_t i = 1; i < taken.size(); ++i) {
        if (taken[i].first < taken[i - 1].second) broken("two segments overlap");
    }
    (void)image.symbol("monitor_main");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vboard::Board::Options board;
    board.external_ram_bytes = 64 * 1024;
    const std::vector<vboard::Memory> memories = vboard::Board::image_memories(board);
    vboard::Image::LoadOptions options;
    options.memories = memories;
    try {
        check_image(vboard::Image::parse({data, size}, options), memories);
    } catch (const vboard::ImageError &) {
        // refused, as a bad file should be
    }
    return 0;
}
