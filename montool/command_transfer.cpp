#include "command_transfer.h"

#include <algorithm>

#include "dump_line.h"
#include "hex_text.h"
#include "little_endian.h"

namespace montool {

namespace {

constexpr char WIDTH_LETTER[5] = {0, 'b', 'h', 0, 'w'};
// Lines per dump command: a damaged line costs only a short one again.
constexpr uint32_t DUMP_CHUNK = 64 * DUMP_LINE_BYTES;

uint32_t unit_at(std::span<const uint8_t> bytes, size_t index, int width) {
    return common::load_le(bytes.subspan(index * width, width));
}

}  // namespace

std::optional<uint32_t> Transfer::compare(uint32_t address, std::span<const uint8_t> bytes,
                                          const ProgressSink &progress) {
    std::vector<uint8_t> target = read(address, static_cast<uint32_t>(bytes.size()), progress);
    auto [mine, theirs] = std::mismatch(bytes.begin(), bytes.end(), target.begin());
    if (mine == bytes.end()) return std::nullopt;
    return address + static_cast<uint32_t>(mine - bytes.begin());
}

void CommandTransfer::give_up(const char *what, uint32_t address) {
    throw Failure(ExitStatus::FAILED, std::string(what) + " " + common::hex32(address) + " failed " +
                                          times_tried(line_.settings().retries + 1) + "; giving up");
}

void CommandTransfer::write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) {
    // Bytes up to the first word boundary and after the last, words between.
    size_t head = std::min<size_t>(bytes.size(), (4 - address % 4) % 4);
    size_t words = (bytes.size() - head) / 4 * 4;
    size_t tail = bytes.size() - head - words;
    write_units(address, 1, bytes.first(head), 0, progress);
    write_units(address + head, 4, bytes.subspan(head, words), head, progress);
    write_units(address + head + words, 1, bytes.subspan(head + words, tail), head + words, progress);
}

void CommandTransfer::write_units(uint32_t address, int width, std::span<const uint8_t> bytes, uint64_t done_before,
                                  const ProgressSink &progress) {
    std::vector<uint32_t> units(bytes.size() / width);
    for (size_t i = 0; i < units.size(); ++i) units[i] = unit_at(bytes, i, width);
    if (units.empty()) return;
    auto written = [&](size_t count) {
        if (progress) progress(done_before + count * width);
    };
    size_t pos = 0;
    unsigned failures = 0;
    while (pos + 1 < units.size()) {
        size_t reached = walk(address, width, units, pos, written);
        if (reached == pos && ++failures > line_.settings().retries) give_up("writing", address + pos * width);
        if (reached != pos) failures = 0;
        if (reached + 1 < units.size()) line_.count_resend();
        pos = reached;
    }
    // The last unit is written silently: a walk would go on to show the
    // unit after the range, which may not be memory at all.
    uint32_t last = address + static_cast<uint32_t>(pos * width);
    for (failures = 0; !write_one(last, width, units[pos]); line_.count_resend()) {
        if (++failures > line_.settings().retries) give_up("writing", last);
    }
    written(units.size());
}

size_t CommandTransfer::walk(uint32_t address, int width, std::span<const uint32_t> units, size_t pos,
                             const std::function<void(size_t)> &written) {
    uint32_t at = address + static_cast<uint32_t>(pos * width);
    if (!line_.type_command(std::string("m") + WIDTH_LETTER[width] + " " + common::hex_digits(at, 1))) return pos;
    std::optional<uint32_t> shown = read_walk_prompt(at, width);
    while (shown && pos + 1 < units.size()) {
        // A unit that already holds its value is passed over with Enter.
        std::string answer = *shown == units[pos] ? "" : common::hex_digits(units[pos], 1);
        if (!line_.type_answer(answer)) return pos;
        ++pos;
        written(pos);
        at += width;
        shown = read_walk_prompt(at, width);
    }
    if (!shown) {
        line_.synchronise();
        return pos;
    }
    if (!line_.type_answer(".") || !line_.expect_prompt()) line_.synchronise();
    return pos;
}

std::optional<uint32_t> CommandTransfer::read_walk_prompt(uint32_t address, int width) {
    if (!line_.expect(common::hex_digits(address, 8) + ": ")) return std::nullopt;
    auto digits = line_.read_exactly(2 * width);
    if (!digits || !line_.expect(MonitorLine::WALK_PROMPT_END)) return std::nullopt;
    return common::parse_hex(*digits);
}

bool CommandTransfer::write_one(uint32_t address, int width, uint32_t value) {
    return line_.type_command(std::string("m") + WIDTH_LETTER[width] + " " + common::hex_digits(address, 1) + " " +
                              common::hex_digits(value, 1)) &&
           line_.expect_prompt();
}

std::vector<std::optional<std::vector<uint8_t>>> CommandTransfer::dump(uint32_t address, uint32_t length) {
    uint32_t lines = (length + DUMP_LINE_BYTES - 1) / DUMP_LINE_BYTES;
    std::vector<std::optional<std::vector<uint8_t>>> result(lines);
    if (!line_.type_command(word_dump_command(address, length))) return result;
    for (uint32_t i = 0; i < lines; ++i) {
        uint32_t at = address + i * DUMP_LINE_BYTES;
        auto text = line_.read_line(80);
        if (!text) {
            line_.synchronise();
            return result;
        }
        result[i] = parse_word_dump_line(*text, at, std::min(DUMP_LINE_BYTES, address + length - at));
    }
    if (!line_.expect_prompt()) line_.synchronise();
    return result;
}

std::vector<uint8_t> CommandTransfer::read(uint32_t address, uint32_t length, const ProgressSink &progress) {
    // Words cover the range; memory is mapped in whole words, so the few
    // bytes around it read safely.
    uint32_t first = address & ~3u;
    uint64_t end = (uint64_t{address} + length + 3) & ~uint64_t{3};
    std::vector<uint8_t> words(static_cast<size_t>(end - first));
    for (uint64_t chunk = first; chunk < end; chunk += DUMP_CHUNK) {
        uint32_t chunk_length = static_cast<uint32_t>(std::min<uint64_t>(DUMP_CHUNK, end - chunk));
        auto lines = dump(static_cast<uint32_t>(chunk), chunk_length);
        // A command that did not go through is sent again whole.
        for (unsigned failures = 0; !lines.front() && !lines.back(); ++failures) {
            if (failures >= line_.settings().retries) give_up("reading", static_cast<uint32_t>(chunk));
            line_.count_resend();
            lines = dump(static_cast<uint32_t>(chunk), chunk_length);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            uint32_t at = static_cast<uint32_t>(chunk + i * DUMP_LINE_BYTES);
            uint32_t line_length = std::min<uint32_t>(DUMP_LINE_BYTES, static_cast<uint32_t>(chunk + chunk_length - at));
            // A line that did not parse is asked for again, alone.
            for (unsigned failures = 0; !lines[i]; ++failures) {
                if (failures >= line_.settings().retries) give_up("reading", at);
                line_.count_resend();
                lines[i] = std::move(dump(at, line_length).front());
            }
            std::copy(lines[i]->begin(), lines[i]->end(), words.begin() + (at - first));
        }
        if (progress) progress(std::min<uint64_t>(length, chunk + chunk_length - address));
    }
    auto from = words.begin() + (address - first);
    return {from, from + length};
}

}  // namespace montool
