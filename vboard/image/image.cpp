#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "elf_reader.h"
#include "ihex_reader.h"

namespace vboard {

namespace {

// More than any memory the board has, as text or binary, even for a HEX
// file at twice the size of its data: anything larger is not an image.
constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 31;

struct FileCloser {
    void operator()(const int *fd) const {
        ::close(*fd);
        delete fd;
    }
};

std::vector<uint8_t> read_whole_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ImageError(std::string("cannot open: ") + std::strerror(errno));
    }
    std::unique_ptr<const int, FileCloser> file(new int(fd));
    struct stat status{};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        throw ImageError("is a directory");
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            throw ImageError(std::string("cannot read: ") + std::strerror(errno));
        }
        if (got == 0) {
            return bytes;
        }
        if (bytes.size() + static_cast<size_t>(got) > MAX_FILE_BYTES) {
            throw ImageError("larger than any memory of the board");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

bool ends_with(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The name's ending decides; a name without a known one leaves it to the
// contents.
ImageFormat format_of_name(std::string_view path) {
    for (const char *ending : {".elf", ".axf", ".out"}) {
        if (ends_with(path, ending)) return ImageFormat::ELF;
    }
    for (const char *ending : {".hex", ".ihex", ".ihx"}) {
        if (ends_with(path, ending)) return ImageFormat::IHEX;
    }
    return ends_with(path, ".bin") ? ImageFormat::BINARY : ImageFormat::AUTO;
}

ImageFormat format_of_contents(std::span<const uint8_t> file) {
    if (has_elf_magic(file)) return ImageFormat::ELF;
    if (looks_like_ihex(file)) return ImageFormat::IHEX;
    return ImageFormat::BINARY;
}

Image read_binary(std::span<const uint8_t> file, std::optional<uint32_t> address, std::span<const Memory> memories) {
    if (!address) {
        throw ImageError("a binary file needs a load address (FILE@ADDR)");
    }
    if (file.empty()) {
        throw ImageError("empty file, nothing to load");
    }
    SegmentView whole{"the image", *address, file};
    check_segments({&whole, 1}, memories);
    return Image({{*address, {file.begin(), file.end()}}}, {});
}

}  // namespace

Image Image::parse(std::span<const uint8_t> file, const LoadOptions &options) {
    ImageFormat format = options.format == ImageFormat::AUTO ? format_of_contents(file) : options.format;
    if (format != ImageFormat::BINARY && options.address) {
        throw ImageError("an ELF or HEX file carries its own addresses; @ADDR is for binary files");
    }
    switch (format) {
    case ImageFormat::ELF: return read_elf(file, options.memories);
    case ImageFormat::IHEX: return read_ihex(file, options.memories);
    default: return read_binary(file, options.address ? options.address : options.binary_default, options.memories);
    }
}

Image Image::load(const std::string &path, const LoadOptions &options) {
    try {
        LoadOptions resolved = options;
        if (resolved.format == ImageFormat::AUTO) {
            resolved.format = format_of_name(path);
        }
        return parse(read_whole_file(path), resolved);
    } catch (const ImageError &error) {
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
        in_image |= address - segment.address < segment.bytes.size();
    }
    if (!in_image) {
        return "";
    }
    const auto &labels = symbols_.code_labels;
    auto after = labels.upper_bound(address);
    if (after == labels.begin()) {
        return "";
    }
    auto label = std::prev(after);
    uint32_t offset = address - label->first;
    if (offset > 0x10000) {
        return "";
    }
    if (offset == 0) {
        return label->second;
    }
    char text[16];
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(offset));
    return label->second + text;
}

}  // namespace vboard
