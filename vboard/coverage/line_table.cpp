#include "line_table.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vboard {

namespace {

struct CloseFd {
    void operator()(const int *fd) const {
        ::close(*fd);
        delete fd;
    }
};

std::string dwarf_error(const std::string &path) {
    return path + ": its debug information cannot be read: " + dwarf_errmsg(-1);
}

// One unit's rows: each row from its address up to the next row's, until
// the row that ends its sequence. A row at the same address as the next
// has no instructions of its own.
void add_unit_lines(Dwarf_Die &unit, std::vector<LineRange> &ranges) {
    Dwarf_Lines *lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&unit, &lines, &count) != 0) return;  // a unit without a line table
    for (size_t i = 0; i + 1 < count; ++i) {
        Dwarf_Line *row = dwarf_onesrcline(lines, i);
        Dwarf_Line *next = dwarf_onesrcline(lines, i + 1);
        bool ends = false;
        Dwarf_Addr begin = 0, end = 0;
        int line = 0;
        if (!row || !next || dwarf_lineendsequence(row, &ends) != 0 || ends) continue;
        if (dwarf_lineaddr(row, &begin) != 0 || dwarf_lineaddr(next, &end) != 0 || end <= begin) continue;
        if (dwarf_lineno(row, &line) != 0 || line <= 0) continue;
        const char *file = dwarf_linesrc(row, nullptr, nullptr);
        if (!file) continue;
        ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end), file, static_cast<unsigned>(line)});
    }
}

}  // namespace

namespace {

std::vector<LineRange> read_lines_of(const std::string &elf_path) {
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(elf_path + ": " + std::strerror(errno));
    std::unique_ptr<const int, CloseFd> closing(new int(fd));
    std::unique_ptr<Dwarf, int (*)(Dwarf *)> dwarf(dwarf_begin(fd, DWARF_C_READ), dwarf_end);
    std::vector<LineRange> ranges;
    if (!dwarf) throw std::runtime_error(dwarf_error(elf_path) + " (built without -g?)");
    Dwarf_Off offset = 0, next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(dwarf.get(), offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf.get(), offset + header_size, &unit)) add_unit_lines(unit, ranges);
        offset = next;
    }
    return ranges;
}

// NAME.elf's debug information kept apart, as objcopy --only-keep-debug
// writes it: NAME.debug beside it.
std::string companion_of(const std::string &elf_path) {
    const size_t slash = elf_path.rfind('/');
    const size_t dot = elf_path.rfind('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? elf_path.substr(0, dot) : elf_path) + ".debug";
}

}  // namespace

std::vector<LineRange> read_line_table(const std::string &elf_path) {
    try {
        return read_lines_of(elf_path);
    } catch (const std::runtime_error &) {
        const std::string companion = companion_of(elf_path);
        if (::access(companion.c_str(), R_OK) != 0) throw;
        return read_lines_of(companion);
    }
}

}  // namespace vboard
