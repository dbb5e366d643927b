#include "frame_packing.h"

#include <lz4.h>
#include <lz4hc.h>

namespace montool {

std::optional<std::vector<uint8_t>> pack_frame(std::span<const uint8_t> data) {
    // Packing has to win more than a frame's header would cost.
    constexpr size_t WORTH_IT = 16;
    if (data.size() <= WORTH_IT) return std::nullopt;
    std::vector<uint8_t> packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    int size = LZ4_compress_HC(reinterpret_cast<const char *>(data.data()), reinterpret_cast<char *>(packed.data()),
                               static_cast<int>(data.size()), static_cast<int>(packed.size()), LZ4HC_CLEVEL_MAX);
    if (size <= 0 || static_cast<size_t>(size) + WORTH_IT >= data.size()) return std::nullopt;
    packed.resize(static_cast<size_t>(size));
    return packed;
}

}  // namespace montool
