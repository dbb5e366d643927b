/*
 * Merges the line tables of the image and the loaded programs, renders the coverage against them
 * in memory, and only then opens the output, so an exception before that leaves an earlier file
 * untouched.
 */
#include "coverage_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "load_request.h"

namespace vboard {

namespace {

bool is_elf(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    // The literal is split because \x would take the E as another hex digit. A missing file, or
    // one under four bytes, fails the read and is no ELF.
    return file.read(magic, sizeof magic) && std::string_view(magic, 4) == "\x7f" "ELF";
}

}  // namespace

std::string coverage_destination(const ProgramOptions &options) {
    if (!options.coverage_path.empty()) return options.coverage_path;
    const char *dir = std::getenv("VBOARD_COVERAGE_DIR");
    if (!dir || !*dir) return "";
    return std::string(dir) + "/vboard-" + std::to_string(::getpid()) + ".info";
}

std::string write_coverage(const Coverage &coverage, const ProgramOptions &options, const std::string &path,
                           const std::function<void(const std::string &)> &notice) {
    std::vector<std::string> files = {options.image_path};
    for (const std::string &load : options.loads) files.push_back(parse_load_request(load).path);
    std::vector<LineRange> lines;
    for (const std::string &file : files) {
        // A binary or HEX file has no line table, and says so by being one.
        if (!is_elf(file)) continue;
        // A runtime_error here costs only this file's lines; the loop goes on.
        try {
            std::vector<LineRange> more = read_line_table(file);
            lines.insert(lines.end(), more.begin(), more.end());
        } catch (const std::runtime_error &error) {
            notice(std::string("coverage leaves it out: ") + error.what());
        }
    }
    std::ostringstream text;
    coverage.write_lcov(text, lines);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    // Tested after close(), which flushes, so a failed open, write or last flush all show here.
    if (!out) return "--coverage: " + path + ": cannot be written";
    return "";
}

}  // namespace vboard
