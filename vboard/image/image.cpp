/*
 * Loads a program file into an Image and answers questions about its symbols. Image::load reads
 * the file and settles its format from path and contents, Image::parse checks the format against
 * the given address, and read() hands the bytes to the reader for that format. Each reader gets a
 * callback that checks the segments against the allowed memories. The symbols are then sorted into
 * two tables, one from name to value and one from code address to label, which symbol() and
 * describe() search.
 */
#include "image.h"

#include <cxxabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "address_map.h"

namespace vboard {

namespace {

// More than any memory the board has, as text or binary, even for a HEX
// file at twice the size of its data: anything larger is not an image.
constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 31;

// The external RAM has its largest possible size here, so an image accepted by default may still
// not fit a board that maps less.
constexpr std::array<Memory, 3> BOARD_MEMORIES{{
    {"flash", chip::FLASH_BASE, chip::FLASH_SIZE},
    {"SRAM", chip::SRAM_BASE, chip::SRAM_SIZE},
    {"external RAM", chip::EXTERNAL_RAM_BASE, chip::EXTERNAL_RAM_MAX},
}};

// "_ZN12_GLOBAL__N_18getvalueEPKcPmi" reads as "getvalue".
std::string readable_name(const std::string &name) {
    // Only C++ names are demangled; a plain C name such as "f" would otherwise be read as the code
    // for a type.
    if (!name.starts_with("_Z")) {
        return name;
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
    if (status != 0 || !demangled) {
        return name;
    }
    std::string text = demangled.get();
    const std::string anonymous = "(anonymous namespace)::";
    if (text.rfind(anonymous, 0) == 0) {
        text.erase(0, anonymous.size());
    }
    if (auto parameters = text.find('('); parameters != std::string::npos) {
        text.erase(parameters);
    }
    return text;
}

// Mapping symbols ("$t", "$d") mark code and data and name nothing; a
// function names its address before any plain label there.
Symbols symbols_of(const std::vector<common::Symbol> &symbols) {
    Symbols table;
    for (const auto &symbol : symbols) {
        if (symbol.name.empty() || symbol.name[0] == '$') continue;
        // The first symbol of a name keeps its value. Undefined and absolute symbols are entered
        // here too, but get no label below, as their values are not places in the image's code.
        table.values.emplace(symbol.name, symbol.value);
        if (!symbol.defined || symbol.absolute) continue;
        if (symbol.type == common::Symbol::Type::FUNCTION) {
            // Bit 0 only marks Thumb code, so 0x101 is filed under 0x100. A function overwrites a
            // label already there, while the emplace below leaves one in place.
            table.code_labels[symbol.value & ~1u] = readable_name(symbol.name);
        } else if (symbol.type == common::Symbol::Type::NONE) {
            table.code_labels.emplace(symbol.value & ~1u, readable_name(symbol.name));
        }
    }
    return table;
}

ImageFormat format_of(common::FileFormat format) {
    switch (format) {
    case common::FileFormat::ELF: return ImageFormat::ELF;
    case common::FileFormat::IHEX: return ImageFormat::IHEX;
    case common::FileFormat::SREC: return ImageFormat::SREC;
    case common::FileFormat::BINARY: break;
    }
    return ImageFormat::BINARY;
}

// A view of the same bytes, valid only as long as file is.
std::string_view as_text(std::span<const uint8_t> file) {
    return {reinterpret_cast<const char *>(file.data()), file.size()};
}

Image read(ImageFormat format, std::span<const uint8_t> file, std::optional<uint32_t> address,
           std::span<const Memory> memories) {
    const common::SegmentCheck inside = [memories](std::span<const common::SegmentView> pieces) {
        common::check_inside(pieces, memories);
    };
    common::ProgramFile program;
    switch (format) {
    case ImageFormat::ELF: program = common::read_elf(file, inside); break;
    case ImageFormat::IHEX: program = common::read_intel_hex(as_text(file), inside); break;
    case ImageFormat::SREC: program = common::read_srecords(as_text(file), inside); break;
    // Raw bytes carry no address of their own, so one has to come from the caller.
    default:
        if (!address) throw ImageError("a binary file needs a load address (FILE@ADDR)");
        program = common::read_binary(file, *address, inside);
        break;
    }
    return Image(std::move(program.segments), symbols_of(program.symbols));
}

}  // namespace

std::span<const Memory> board_memories() {
    return BOARD_MEMORIES;
}

Image Image::parse(std::span<const uint8_t> file, const LoadOptions &options) {
    ImageFormat format =
        options.format == ImageFormat::AUTO ? format_of(common::guess_format("", file)) : options.format;
    // Tests only the address the user gave. binary_default is set unless a caller clears it, so
    // testing that as well would refuse every ELF and HEX file.
    if (format != ImageFormat::BINARY && options.address) {
        throw ImageError("an ELF or HEX file carries its own addresses; @ADDR is for binary files");
    }
    return read(format, file, options.address ? options.address : options.binary_default, options.memories);
}

Image Image::load(const std::string &path, const LoadOptions &options) {
    try {
        std::vector<uint8_t> file = common::read_whole_file(path, MAX_FILE_BYTES);
        LoadOptions resolved = options;
        // Settled here because parse() does not know the path; with the format filled in, it does
        // not guess again.
        if (resolved.format == ImageFormat::AUTO) {
            resolved.format = format_of(common::guess_format(path, file));
        }
        return parse(file, resolved);
    } catch (const ImageError &error) {
        // Puts the path in front, since errors from parse() do not name the file.
        throw ImageError(path + ": " + error.what());
    }
}

std::optional<uint32_t> Image::symbol(std::string_view name) const {
    auto found = symbols_.values.find(name);
    if (found == symbols_.values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Image::describe(uint32_t address) const {
    bool in_image = false;
    for (const auto &segment : segments_) {
        // The subtraction is unsigned, so one comparison tests both ends. For 0x20 bytes at 0x100,
        // address 0x110 gives 0x10 and is inside, while 0xf0 wraps to 0xfffffff0 and is not.
        in_image |= address - segment.address < segment.bytes.size();
    }
    if (!in_image) {
        return "";
    }
    const auto &labels = symbols_.code_labels;
    // Finds the first label above address, so the one before it is the nearest at or below. If
    // there is none before it, address lies below all labels.
    auto after = labels.upper_bound(address);
    if (after == labels.begin()) {
        return "";
    }
    auto label = std::prev(after);
    uint32_t offset = address - label->first;
    // A label more than 64 KiB back is taken as unrelated to address; at exactly 0x10000 it still
    // counts.
    if (offset > 0x10000) {
        return "";
    }
    if (offset == 0) {
        return label->second;
    }
    // The offset is at most 0x10000 here, so the longest text is "+0x10000", well within the
    // buffer. A label at 0x200 and address 0x212 give "+0x12".
    char text[16];
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(offset));
    return label->second + text;
}

}  // namespace vboard
