#include "command_transfer.h"

#include <algorithm>

#include "dump_line.h"
#include "hex_text.h"
#include "little_endian.h"

namespace montool {

namespace {

constexpr char WIDTH_LETTER[5] = {0, 'b', 'h', 0, 'w'};
// Lines per dump command, which the line's loss does not shorten: the
// lines that come damaged are asked for again, run by run.
constexpr uint32_t DUMP_CHUNK = 64 * DUMP_LINE_BYTES;
// What the monitor sends for one dump line, and for a unit of a walk (the
// answer's echo and the next unit's prompt) or a silent write (its echo
// and the prompt).
constexpr size_t DUMP_LINE_CHARACTERS = WORD_DUMP_LINE_LENGTH + 2;
constexpr size_t WALK_STEP = 32;
// Good lines between missing ones that a dump asks for again rather than
// start another dump.
constexpr size_t GOOD_LINES_ASKED_AGAIN = 4;
// Bytes between two units in doubt that are read back along with them.
constexpr size_t UNITS_READ_ALONG = GOOD_LINES_ASKED_AGAIN * DUMP_LINE_BYTES;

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

std::string CommandTransfer::loss_seen() const {
    const double rate = line_.loss().rate();
    if (rate <= 0) return "";
    return ": the monitor's output loses about 1 character in " + std::to_string(static_cast<unsigned>(1 / rate + 0.5));
}

void CommandTransfer::give_up(const char *what, uint32_t address, unsigned retries) {
    throw Failure(ExitStatus::FAILED, std::string(what) + " " + common::hex32(address) + " failed " +
                                          times_tried(retries + 1) + "; giving up" + loss_seen());
}

void CommandTransfer::give_up_reading(uint32_t address, uint32_t length, unsigned retries) {
    throw Failure(ExitStatus::FAILED, "reading " + common::hex32(address) + " to " + common::hex32(address + length - 1) +
                                          " failed " + times_tried(retries + 1) + "; giving up" + loss_seen());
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
    std::vector<bool> doubtful(units.size());
    write_walked(address, width, units, doubtful, [&](size_t count) {
        if (progress) progress(done_before + count * width);
    });
    // Units whose answer's echo came damaged are read back, and those that
    // do not hold their value written again.
    const unsigned retries = line_.retries_for(DUMP_LINE_CHARACTERS);
    for (unsigned pass = 0;; ++pass) {
        auto first = std::find(doubtful.begin(), doubtful.end(), true);
        if (first == doubtful.end()) return;
        if (pass > retries) give_up("writing", address + static_cast<uint32_t>(first - doubtful.begin()) * width, retries);
        for (size_t from = first - doubtful.begin(), to; from < units.size(); from = to) {
            if (!doubtful[from]) {
                to = from + 1;
                continue;
            }
            // Units in doubt close to each other are read back together.
            to = from + 1;
            for (size_t next = to; next < units.size() && next - to < UNITS_READ_ALONG / width; ++next) {
                if (doubtful[next]) to = next + 1;
            }
            const uint32_t at = address + static_cast<uint32_t>(from * width);
            const auto held = read(at, static_cast<uint32_t>((to - from) * width), nullptr);
            for (size_t i = from; i < to; ++i) doubtful[i] = unit_at(held, i - from, width) != units[i];
            for (size_t i = from, j; i < to; i = j) {
                for (j = i + 1; j < to && doubtful[j] == doubtful[i]; ++j) {
                }
                if (!doubtful[i]) continue;
                std::vector<bool> again(j - i);
                write_walked(address + static_cast<uint32_t>(i * width), width, std::span(units).subspan(i, j - i), again,
                             [](size_t) {});
                std::copy(again.begin(), again.end(), doubtful.begin() + static_cast<ptrdiff_t>(i));
            }
        }
    }
}

void CommandTransfer::write_walked(uint32_t address, int width, std::span<const uint32_t> units, std::vector<bool> &doubtful,
                                   const std::function<void(size_t)> &written) {
    size_t pos = 0;
    unsigned failures = 0;
    while (pos + 1 < units.size()) {
        size_t reached = walk(address, width, units, pos, doubtful, written);
        const unsigned retries = line_.retries_for(WALK_STEP);
        if (reached == pos && ++failures > retries) give_up("writing", address + pos * width, retries);
        if (reached != pos) failures = 0;
        if (reached + 1 < units.size()) line_.count_resend();
        pos = reached;
    }
    // The last unit is written silently: a walk would go on to show the
    // unit after the range, which may not be memory at all.
    uint32_t last = address + static_cast<uint32_t>(pos * width);
    for (failures = 0; !write_one(last, width, units[pos]); line_.count_resend()) {
        const unsigned retries = line_.retries_for(WALK_STEP);
        if (++failures > retries) give_up("writing", last, retries);
    }
    written(units.size());
}

size_t CommandTransfer::walk(uint32_t address, int width, std::span<const uint32_t> units, size_t pos,
                             std::vector<bool> &doubtful, const std::function<void(size_t)> &written) {
    uint32_t at = address + static_cast<uint32_t>(pos * width);
    if (!line_.type_command(std::string("m") + WIDTH_LETTER[width] + " " + common::hex_digits(at, 1))) return pos;
    WalkStep step = read_walk_step("", at, width);
    while (step.moved_on && pos + 1 < units.size()) {
        // A unit that already holds its value is passed over with Enter.
        std::string answer = step.shown == units[pos] ? "" : common::hex_digits(units[pos], 1);
        line_.send_raw(answer + "\r");
        step = read_walk_step(answer + "\r\n", at + width, width);
        if (!step.moved_on) break;
        doubtful[pos] = !step.echoed;
        ++pos;
        written(pos);
        at += width;
    }
    if (step.moved_on) {
        if (!line_.type_answer(".") || !line_.expect_prompt()) line_.synchronise();
        return pos;
    }
    // The walk ends and goes again from the unit whose answer is in doubt,
    // which its prompt then shows. Where the monitor did move on, a "."
    // ends the walk, far sooner than cancelling a line; where it took no
    // line end, the "." joins the answer and the walk goes on, which the
    // prompt that follows shows, and the line is cancelled after all.
    line_.send_raw(".\r");
    const std::string ended = line_.read_reply(3 + MonitorLine::PROMPT.size(), MonitorLine::WALK_ENDS);
    if (!ended.ends_with(std::string(".\r\n") + std::string(MonitorLine::PROMPT))) line_.synchronise();
    return pos;
}

CommandTransfer::WalkStep CommandTransfer::read_walk_step(std::string_view echo, uint32_t address, int width) {
    const std::string prompt = common::hex_digits(address, 8) + ": ";
    const size_t digits = 2 * static_cast<size_t>(width);
    const std::string reply =
        line_.read_reply(echo.size() + prompt.size() + digits + MonitorLine::WALK_PROMPT_END.size(), MonitorLine::WALK_ENDS);
    std::string_view rest(reply);
    WalkStep step;
    step.echoed = rest.starts_with(echo);
    if (!rest.ends_with(MonitorLine::WALK_PROMPT_END)) return step;
    rest.remove_suffix(MonitorLine::WALK_PROMPT_END.size());
    // The unit's address, whole, is what shows where the walk is; only
    // the monitor's moving on prints it. Its value may have lost a digit.
    const size_t at = rest.rfind(prompt);
    if (at == std::string_view::npos || rest.size() - at - prompt.size() > digits) return step;
    step.moved_on = true;
    rest.remove_prefix(at + prompt.size());
    auto value = common::parse_hex(rest);
    if (rest.size() == digits && value && rest == std::string_view(common::hex_digits(*value, digits))) step.shown = value;
    return step;
}

bool CommandTransfer::write_one(uint32_t address, int width, uint32_t value) {
    return line_.type_command(std::string("m") + WIDTH_LETTER[width] + " " + common::hex_digits(address, 1) + " " +
                              common::hex_digits(value, 1)) &&
           line_.expect_prompt();
}

void CommandTransfer::dump(uint32_t address, uint32_t length, DumpLines &lines, size_t first) {
    const uint32_t count = (length + DUMP_LINE_BYTES - 1) / DUMP_LINE_BYTES;
    if (!line_.type_command(word_dump_command(address, length))) return;
    const size_t expected = count * DUMP_LINE_CHARACTERS + MonitorLine::PROMPT.size();
    const std::string reply = line_.read_reply(expected, MonitorLine::DUMP_ENDS);
    line_.note_reply(expected, reply.size());
    // Each line is taken on its own, found by its address, so that a lost
    // line end costs that line and its neighbour, not the rest of the dump.
    // Only a line of exactly its length, address and values counts, and
    // the dump's every line has the same length: a line that lost bytes
    // never passes for a whole one.
    for (size_t from = 0; from < reply.size();) {
        size_t to = reply.find_first_of("\r\n", from);
        if (to == std::string::npos) to = reply.size();
        std::string_view text = std::string_view(reply).substr(from, to - from);
        from = to + 1;
        if (text.size() != WORD_DUMP_LINE_LENGTH) continue;
        auto at = common::parse_hex(text.substr(0, 8));
        if (!at || *at - address >= count * DUMP_LINE_BYTES || (*at - address) % DUMP_LINE_BYTES != 0) continue;
        auto &slot = lines[first + (*at - address) / DUMP_LINE_BYTES];
        if (!slot) slot = parse_word_dump_line(text, *at, std::min(DUMP_LINE_BYTES, address + length - *at));
    }
}

void CommandTransfer::read_chunk(uint32_t address, uint32_t length, std::span<uint8_t> into) {
    const uint32_t count = (length + DUMP_LINE_BYTES - 1) / DUMP_LINE_BYTES;
    DumpLines lines(count);
    std::vector<unsigned> failures(count, 0);
    for (bool again = false;; again = true) {
        // The lines still missing are asked for again, the whole chunk at
        // first: a few good lines between two missing ones go along, which
        // costs less than another command (its echo, its prompt, and the
        // cancel when the echo lost a byte).
        bool missing = false;
        for (size_t first = 0, end; first < count; first = end) {
            if (lines[first]) {
                end = first + 1;
                continue;
            }
            end = first + 1;
            for (size_t next = end; next < count && next - end <= GOOD_LINES_ASKED_AGAIN; ++next) {
                if (!lines[next]) end = next + 1;
            }
            missing = true;
            if (again) line_.count_resend();
            const uint32_t at = address + static_cast<uint32_t>(first) * DUMP_LINE_BYTES;
            const uint32_t run = std::min(length, static_cast<uint32_t>(end) * DUMP_LINE_BYTES) - (at - address);
            std::vector<bool> wanted(end - first);
            for (size_t i = first; i < end; ++i) wanted[i - first] = !lines[i];
            dump(at, run, lines, first);
            const unsigned retries = line_.retries_for(DUMP_LINE_CHARACTERS);
            for (size_t i = first; i < end; ++i) {
                if (!wanted[i - first] || lines[i] || ++failures[i] <= retries) continue;
                const uint32_t line_at = address + static_cast<uint32_t>(i) * DUMP_LINE_BYTES;
                give_up_reading(line_at, std::min(DUMP_LINE_BYTES, address + length - line_at), retries);
            }
        }
        if (!missing) break;
    }
    for (size_t i = 0; i < count; ++i) std::copy(lines[i]->begin(), lines[i]->end(), into.begin() + i * DUMP_LINE_BYTES);
}

std::vector<uint8_t> CommandTransfer::read(uint32_t address, uint32_t length, const ProgressSink &progress) {
    // Words cover the range; memory is mapped in whole words, so the few
    // bytes around it read safely.
    uint32_t first = address & ~3u;
    uint64_t end = (uint64_t{address} + length + 3) & ~uint64_t{3};
    std::vector<uint8_t> words(static_cast<size_t>(end - first));
    for (uint64_t chunk = first; chunk < end; chunk += DUMP_CHUNK) {
        uint32_t chunk_length = static_cast<uint32_t>(std::min<uint64_t>(DUMP_CHUNK, end - chunk));
        read_chunk(static_cast<uint32_t>(chunk), chunk_length,
                   std::span(words).subspan(static_cast<size_t>(chunk - first), chunk_length));
        if (progress) progress(std::min<uint64_t>(length, chunk + chunk_length - address));
    }
    auto from = words.begin() + (address - first);
    return {from, from + length};
}

}  // namespace montool
