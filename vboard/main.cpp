// vboard: boots a firmware image on the virtual board with the console on
// this terminal, or on standard input and output.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "board.h"
#include "stdio_console.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Virtual board: runs a Cortex-M3 monitor image with its console on this terminal."};
    std::string image_path;
    std::string trace_path;
    vboard::Board::Options options;
    app.add_option("image", image_path, "firmware ELF file")->required()->check(CLI::ExistingFile);
    app.add_option("--trace", trace_path,
                   "write every peripheral register access to FILE, one a line: "
                   "r|w, width in bytes, address, value");
    app.add_option("--crystal", options.crystal_hz, "main crystal frequency in Hz")
        ->default_val(options.crystal_hz)
        ->check(CLI::Range(1'000'000u, 48'000'000u));
    app.add_option("--external-ram", options.external_ram_bytes,
                   "map this many bytes of RAM at 0x60000000, as memory on the external bus")
        ->check(CLI::Range(0u, vboard::Board::EXTERNAL_RAM_MAX));
    app.add_option("--idle-limit", options.idle_limit,
                   "instructions without a peripheral access after which the firmware counts as hung")
        ->default_val(options.idle_limit)
        ->check(CLI::PositiveNumber);
    app.footer("Console: keys go to the serial line; Ctrl-] quits. With a pipe or file on standard input\n"
               "the board runs until the input is used up and the firmware waits for more.\n"
               "Exit status: 0 when input ends or on quit, 3 when the core locks up, 1 on a bad image.");
    CLI11_PARSE(app, argc, argv);

    try {
        vboard::Board board(vboard::ElfImage::load(image_path), options);
        std::unique_ptr<std::FILE, FileCloser> trace;
        if (!trace_path.empty()) {
            trace.reset(std::fopen(trace_path.c_str(), "w"));
            if (!trace) {
                std::fprintf(stderr, "vboard: cannot write %s\n", trace_path.c_str());
                return 1;
            }
            board.on_peripheral_access([file = trace.get()](const vboard::BusAccess &access) {
                std::fprintf(file, "%s\n", vboard::format_access(access).c_str());
            });
        }
        return vboard::run_on_stdio(board);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vboard: %s\n", error.what());
        return 1;
    }
}
