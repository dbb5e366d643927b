#include "prepare.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "exit_status.h"
#include "flash_plan.h"
#include "hex_text.h"
#include "operations.h"
#include "stub_flash.h"
#include "stub_protocol.h"

namespace montool {

namespace {

// Transfers above this many bytes go through the loader stub unless told
// otherwise: below it, writing the stub costs more than it saves.
constexpr uint64_t STUB_FROM_BYTES = 512;

std::vector<MemoryMap::Range> busy_ranges(const ToolOptions &options, const Prepared &prepared) {
    std::vector<MemoryMap::Range> busy;
    for (const auto &segment : prepared.image.segments) busy.push_back({segment.address, segment.end()});
    if (options.subcommand == Subcommand::SAVE) busy.push_back({options.address, uint64_t{options.address} + options.length});
    return busy;
}

// Where the user put it, or a place the transfer leaves free.
// A loader stub greets the tool with a word it holds in its image; a file
// without that word (a text file given by mistake) would only be written to
// the target and started there, into a lockup.
bool carries_hello(const std::vector<uint8_t> &image) {
    for (size_t at = 0; at + 4 <= image.size(); at += 4) {
        const uint32_t word = image[at] | image[at + 1] << 8 | image[at + 2] << 16 | uint32_t{image[at + 3]} << 24;
        if (word == stub_protocol::HELLO) return true;
    }
    return false;
}

std::optional<uint32_t> place_stub(const ToolOptions &options, uint32_t size,
                                   const std::vector<MemoryMap::Range> &busy) {
    if (!options.stub_at) return options.map.free_area(size, busy);
    uint64_t begin = *options.stub_at, end = begin + size;
    if (auto why = options.map.refuse_write(*options.stub_at, size)) throw Failure(ExitStatus::USAGE, "--stub-at: " + *why);
    for (const auto &range : busy) {
        if ((begin < range.end && range.begin < end) || begin % 4 != 0) {
            throw Failure(ExitStatus::USAGE, "--stub-at: the stub needs a word-aligned place apart from the transfer");
        }
    }
    return options.stub_at;
}

// The stub's piece with the flash commands lies beside the stub, unless
// --flash-stub says where.
std::string flash_stub_path(const ToolOptions &options) {
    if (!options.flash_stub_path.empty()) return options.flash_stub_path;
    std::filesystem::path beside(options.stub_path);
    return (beside.parent_path() / "stub_flash.bin").string();
}

bool programs_flash(const ToolOptions &options) {
    return options.subcommand == Subcommand::FLASH || options.subcommand == Subcommand::ERASE;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The stub's first stage lives beside its image; without it the stub goes
// whole with the monitor's commands. So does the piece with the deflate
// decoder; without it nothing is packed.
std::string beside_stub(const std::string &stub_path, const char *name) {
    return (std::filesystem::path(stub_path).parent_path() / name).string();
}

void choose_method(const ToolOptions &options, Prepared &prepared) {
    bool transfers = options.subcommand == Subcommand::LOAD || options.subcommand == Subcommand::SAVE ||
                     options.subcommand == Subcommand::VERIFY || programs_flash(options);
    if (options.resume && options.method == Method::COMMANDS) {
        throw Failure(ExitStatus::USAGE, "--resume asks the loader stub for CRCs; it does not go with --method commands");
    }
    uint64_t bytes = options.subcommand == Subcommand::SAVE ? options.length : prepared.image.total_bytes();
    // Only the stub programs the flash: the monitor's commands cannot.
    bool forced = options.method == Method::STUB || options.resume || programs_flash(options);
    if (programs_flash(options) && options.method == Method::COMMANDS) {
        throw Failure(ExitStatus::USAGE, "the flash is programmed by the loader stub; --method commands cannot");
    }
    if (!transfers || options.method == Method::COMMANDS || (!forced && bytes <= STUB_FROM_BYTES)) return;
    const std::string &stub_path = options.stub_path;
    StubImages stub{file_bytes(beside_stub(stub_path, "bootstrap.bin")), file_bytes(stub_path),
                    file_bytes(programs_flash(options) ? flash_stub_path(options) : beside_stub(stub_path, "stub_inflate.bin")),
                    programs_flash(options)};
    if (programs_flash(options) && stub.piece.empty()) {
        throw Failure(ExitStatus::USAGE, flash_stub_path(options) + ": no loader stub piece with the flash commands "
                                                                   "there (give --flash-stub PATH)");
    }
    if (stub.empty()) {
        if (forced || options.stub_named) {
            throw Failure(ExitStatus::USAGE, stub_path + ": no loader stub there (give --stub PATH)");
        }
        // The tool was copied away from its stub: the transfer still works,
        // but at a quarter of the speed, and the user should know why.
        std::fprintf(stderr,
                     "montool: no loader stub at %s (give --stub PATH); this transfer uses the monitor's commands, "
                     "about four times slower\n",
                     stub_path.c_str());
        return;
    }
    if (!carries_hello(stub.stub)) {
        throw Failure(ExitStatus::USAGE, stub_path + ": not a loader stub (it does not carry the stub's "
                                         "greeting); nothing sent");
    }
    // The flash's buffer follows the stub's footprint, word-aligned.
    const uint32_t footprint = (stub_footprint(stub) + 3) & ~3u;
    const uint32_t room = programs_flash(options) ? footprint + StubFlash::BUFFER_BYTES : footprint;
    auto area = place_stub(options, room, busy_ranges(options, prepared));
    if (!area) {
        if (forced) throw Failure(ExitStatus::USAGE, "no room in RAM for the loader stub beside this transfer");
        return;
    }
    prepared.stub = std::move(stub);
    prepared.stub_address = *area;
    prepared.flash_buffer = *area + footprint;
}

}  // namespace

std::chrono::milliseconds wait_of(const ToolOptions &options) {
    return std::chrono::milliseconds(static_cast<long>(options.wait_seconds * 1000));
}

void check_entry(uint32_t address) {
    if ((address & 1) == 0) {
        throw Failure(ExitStatus::USAGE, "call at " + common::hex32(address) +
                                             ": the core runs Thumb code only, so the address must be odd");
    }
}

namespace {

// Where --go starts a loaded or flashed program: its file's entry point.
uint32_t go_address(const ToolOptions &options, const MemoryImage &image) {
    if (!image.entry) throw Failure(ExitStatus::USAGE, options.file + ": no entry point for --go; use run ADDR");
    check_entry(*image.entry);
    return *image.entry;
}

}  // namespace

FileFormat save_format(const ToolOptions &options) {
    FileFormat format = options.format.value_or(common::guess_format(options.file, {}));
    if (format == FileFormat::ELF) throw Failure(ExitStatus::USAGE, options.file + ": saves are bin, ihex or srec");
    return format;
}

Prepared prepare(const ToolOptions &options) {
    Prepared prepared;
    switch (options.subcommand) {
    case Subcommand::LOAD:
    case Subcommand::VERIFY:
        prepared.image = read_program(options.file, options.format, options.at,
                                      options.subcommand == Subcommand::VERIFY ? SegmentContents::IN_THE_FILE
                                                                               : SegmentContents::IN_MEMORY);
        if (options.subcommand == Subcommand::LOAD) check_writable(options.map, prepared.image, options.file);
        for (const auto &segment : prepared.image.segments) {
            check_readable(options.map, segment.address, segment.bytes.size());
        }
        if (options.go) prepared.go_address = go_address(options, prepared.image);
        break;
    case Subcommand::SAVE:
        if (options.length == 0) throw Failure(ExitStatus::USAGE, "save: the length is 0");
        check_readable(options.map, options.address, options.length);
        save_format(options);
        // A file that cannot be written is refused before the target is read.
        try {
            prepared.output = std::make_unique<OutputFile>(options.file);
        } catch (const Failure &failure) {
            throw Failure(failure.status(), std::string(failure.what()) + "; nothing sent");
        }
        break;
    case Subcommand::FLASH:
        prepared.image = read_program(options.file, options.format, options.at);
        for (const auto &segment : prepared.image.segments) {
            if (auto why = refuse_flash(segment.address, segment.bytes.size())) {
                throw Failure(ExitStatus::USAGE, options.file + ": " + *why + "; nothing sent");
            }
        }
        if (options.go) prepared.go_address = go_address(options, prepared.image);
        break;
    case Subcommand::ERASE:
        if (auto why = refuse_flash(options.address, options.length)) {
            throw Failure(ExitStatus::USAGE, "erase: " + *why + "; nothing sent");
        }
        if (options.length == 0 || !whole_sectors(options.address, options.length)) {
            throw Failure(ExitStatus::USAGE, "erase: " + common::hex32(options.address) + " and " +
                                                 common::hex32(options.length) +
                                                 " are not whole sectors (16 KiB at 0x4000, 96 KiB at 0x8000, "
                                                 "128 KiB from 0x20000); nothing sent");
        }
        break;
    case Subcommand::RUN: check_entry(options.address); break;
    case Subcommand::EXEC:
        for (const auto &text : options.lines) check_line(text);
        break;
    case Subcommand::CONSOLE: break;
    }
    choose_method(options, prepared);
    return prepared;
}

}  // namespace montool
