/*
 * Programs an image into flash sector by sector, and erases ranges of sectors. For each sector the
 * image touches, flash_image works out the full contents wanted, skips the sector if the flash
 * already matches, and otherwise erases, programs and optionally compares it. Bytes the file does
 * not cover are read back before the erase, as they would be lost by it. StubFlash does the blank
 * checks, erasing and programming, while reads and compares go through the session's transfer.
 */
#include "flash_operations.h"

#include <algorithm>
#include <cstdio>

#include "flash_plan.h"
#include "hex_text.h"
#include "progress.h"

namespace montool {

namespace {

// A blank check frame names at most this many bytes.
constexpr uint32_t BLANK_CHECK_BYTES = 0x8000;

// Asks in pieces and stops at the first that is not blank: a length of 0x12000 takes checks of
// 0x8000, 0x8000 and 0x2000. A length of 0 counts as erased.
bool erased(StubFlash &flash, uint32_t address, uint32_t length) {
    for (uint32_t offset = 0; offset < length; offset += BLANK_CHECK_BYTES) {
        if (!flash.blank(address + offset, std::min(BLANK_CHECK_BYTES, length - offset))) return false;
    }
    return true;
}

bool all_erased(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0xFF; });
}

// Only the pieces that are not erased already need programming.
uint64_t program_sector(StubFlash &flash, const chip::Sector &sector, std::span<const uint8_t> contents) {
    uint64_t programmed = 0;
    for (uint32_t offset = 0; offset < sector.size; offset += StubFlash::BUFFER_BYTES) {
        auto piece = contents.subspan(offset, std::min(StubFlash::BUFFER_BYTES, sector.size - offset));
        // Holds only because the sector was erased just before: such a piece already reads as
        // 0xFF.
        if (all_erased(piece)) continue;
        flash.program(sector.base + offset, piece);
        programmed += piece.size();
    }
    return programmed;
}

// A sector can be both kept and skipped, since reading it back comes before the comparison; the
// counts need not add up to the number of sectors.
struct FlashCounts {
    unsigned erased = 0, skipped = 0, kept = 0;
    uint64_t file_bytes = 0;  // of the file, in the sectors written
    uint64_t programmed = 0;  // half-words sent to the flash, as bytes
};

void summarise(Session &session, const FlashCounts &counts, const TransferFigures &figures) {
    session.report.integer("sectors_erased", counts.erased);
    session.report.integer("sectors_skipped", counts.skipped);
    session.report.integer("sectors_kept", counts.kept);
    // Guards against dividing by zero when no time was measured.
    const double rate = figures.seconds > 0 ? counts.file_bytes / figures.seconds : 0;
    session.report.integer("bytes", counts.file_bytes);
    session.report.integer("bytes_programmed", counts.programmed);
    session.report.number("seconds", figures.seconds);
    session.report.number("bytes_per_second", rate);
    session.report.integer("resends", session.line.resends());
    // Quiet silences only the line for the user; the report has its figures by now.
    if (session.quiet) return;
    std::fprintf(stderr,
                 "montool: flashed %llu bytes into %u sector%s in %.1f s: %.0f B/s; %u sector%s skipped (already as "
                 "the file has it), %u read back to keep what the file leaves out\n",
                 static_cast<unsigned long long>(counts.file_bytes), counts.erased, counts.erased == 1 ? "" : "s",
                 figures.seconds, rate, counts.skipped, counts.skipped == 1 ? "" : "s", counts.kept);
}

}  // namespace

void flash_image(Session &session, StubFlash &flash, const MemoryImage &image, bool verify) {
    const std::vector<chip::Sector> sectors = touched_sectors(image);
    uint64_t total = 0;
    // Progress counts whole sectors, skipped ones included, so the bar reaches its total even when
    // little is written.
    for (const auto &sector : sectors) total += sector.size;
    Progress bar("flashing", total, session.line.settings().bit_rate, session.show_progress);
    FlashCounts counts;
    uint64_t done = 0;
    std::vector<uint8_t> file_bytes;
    for (const auto &segment : image.segments) file_bytes.insert(file_bytes.end(), segment.bytes.begin(), segment.bytes.end());
    // Gets the bytes of all segments joined together, without the gaps between them, once before
    // the first sector.
    flash.begin(file_bytes);
    for (const auto &sector : sectors) {
        // Around the file's bytes: what the sector holds, unless erased.
        std::vector<uint8_t> around;
        bool outside_erased = true;
        // After the first gap that is not blank, the && spares the remaining checks. A sector that
        // the file fills has no gaps and is not read back.
        for (const auto &[at, length] : gaps_in(sector, image)) outside_erased = outside_erased && erased(flash, at, length);
        if (!outside_erased) {
            around = session.transfer.read(sector.base, sector.size, nullptr);
            ++counts.kept;
        }
        const std::vector<uint8_t> contents = sector_contents(sector, std::move(around), image);
        // compare returns an address where the two differ, so an empty result means the flash
        // already holds these contents and the erase can be spared.
        if (!session.transfer.compare(sector.base, contents, nullptr)) {
            ++counts.skipped;
        } else {
            // Must come after the read above and before programming, which leaves out the pieces
            // that are all 0xFF.
            flash.erase(sector);
            ++counts.erased;
            for (const auto &segment : image.segments) {
                // Counts the overlap of segment and sector: for a sector from 0x10000 to 0x20000,
                // a segment from 0x1FF00 to 0x20100 adds 0x100 here and the rest in the next
                // sector. Without overlap, begin is not below end and the unsigned subtraction is
                // avoided.
                const uint64_t begin = std::max<uint64_t>(segment.address, sector.base);
                const uint64_t end = std::min<uint64_t>(segment.end(), sector.end());
                if (begin < end) counts.file_bytes += end - begin;
            }
            counts.programmed += program_sector(flash, sector, contents);
            if (verify) {
                // Covers the whole sector, so the bytes kept from around the file are checked as
                // well.
                if (auto differs = session.transfer.compare(sector.base, contents, nullptr)) {
                    throw Failure(ExitStatus::FAILED, "verify: the flash differs from the file at " +
                                                          common::hex32(*differs));
                }
            }
        }
        done += sector.size;
        bar.update(done);
    }
    summarise(session, counts, bar.finish());
}

// The range must consist of whole sectors, because the list from whole_sectors is used directly.
// Nothing is read back or kept.
void erase_sectors(Session &session, StubFlash &flash, uint32_t address, uint32_t length) {
    auto sectors = whole_sectors(address, length);
    Progress bar("erasing", length, session.line.settings().bit_rate, session.show_progress);
    uint64_t done = 0;
    for (const auto &sector : *sectors) {
        flash.erase(sector);
        bar.update(done += sector.size);
    }
    const TransferFigures figures = bar.finish();
    session.report.integer("sectors_erased", sectors->size());
    session.report.number("seconds", figures.seconds);
    if (!session.quiet) {
        // The range is shown with its last address: 0x2000 bytes from 0x10000 end at 0x11FFF.
        std::fprintf(stderr, "montool: erased %zu sector%s (%s-%s) in %.1f s\n", sectors->size(),
                     sectors->size() == 1 ? "" : "s", common::hex32(address).c_str(),
                     common::hex32(address + length - 1).c_str(), figures.seconds);
    }
}

}  // namespace montool
