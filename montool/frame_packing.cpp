#include "frame_packing.h"

#include <zlib.h>

#include <algorithm>

#include "stub_protocol.h"

namespace montool {

namespace {

// Raw deflate (no zlib header or trailer), its largest window, and the most
// memory for finding matches.
constexpr int RAW_WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 9;

// A stream of `data`, with `before` as the dictionary it may refer back into.
std::optional<std::vector<uint8_t>> deflated(std::span<const uint8_t> data, std::span<const uint8_t> before) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
    bool done = before.empty() ||
                deflateSetDictionary(&stream, before.data(), static_cast<uInt>(before.size())) == Z_OK;
    stream.next_in = const_cast<Bytef *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    done = done && deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (!done) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> pack_frame(std::span<const uint8_t> data, std::span<const uint8_t> before) {
    using namespace stub_protocol;
    // Packing has to win more than a frame's header would cost.
    constexpr size_t WORTH_IT = 16;
    if (data.size() <= WORTH_IT) return std::nullopt;
    before = before.last(std::min<size_t>(before.size(), LONGEST_REACH));
    auto stream = deflated(data, before);
    if (!stream || stream->size() + REACH_BYTES + WORTH_IT >= data.size()) return std::nullopt;
    std::vector<uint8_t> packed = {static_cast<uint8_t>(before.size()), static_cast<uint8_t>(before.size() >> 8)};
    packed.insert(packed.end(), stream->begin(), stream->end());
    return packed;
}

bool worth_packing(std::span<const uint8_t> data, size_t decoder_bytes) {
    auto stream = deflated(data, {});
    return stream && stream->size() + decoder_bytes < data.size();
}

}  // namespace montool
