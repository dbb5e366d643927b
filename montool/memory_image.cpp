#include "memory_image.h"

#include <algorithm>

#include "exit_status.h"
#include "hex_text.h"

namespace montool {

void MemoryImage::normalise(const std::string &source) {
    std::erase_if(segments, [](const Segment &segment) { return segment.bytes.empty(); });
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment &a, const Segment &b) { return a.address < b.address; });
    std::vector<Segment> joined;
    for (auto &segment : segments) {
        if (segment.end() > 0x1'0000'0000ull) {
            throw Failure(ExitStatus::FAILED, source + ": data at " + hex32(segment.address) + " runs past 0xffffffff");
        }
        if (!joined.empty() && segment.address < joined.back().end()) {
            throw Failure(ExitStatus::FAILED, source + ": data overlaps at " + hex32(segment.address));
        }
        if (!joined.empty() && segment.address == joined.back().end()) {
            auto &last = joined.back().bytes;
            last.insert(last.end(), segment.bytes.begin(), segment.bytes.end());
        } else {
            joined.push_back(std::move(segment));
        }
    }
    segments = std::move(joined);
}

size_t MemoryImage::total_bytes() const {
    size_t total = 0;
    for (const auto &segment : segments) total += segment.bytes.size();
    return total;
}

}  // namespace montool
