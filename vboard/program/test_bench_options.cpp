/*
 * Declares the semihosting and coverage options on the parser that options.cpp sets up, bound
 * straight to fields of ProgramOptions, which must therefore outlive the parse. They need no
 * conversion afterwards, but their type names matter: refuse_empty_paths picks options to check by
 * them.
 */
#include "test_bench_options.h"

namespace vboard {

void declare_test_bench_options(CLI::App &app, ProgramOptions &options) {
    ProgramOptions::SemihostingOptions &semihosting = options.semihosting;
    // Kept so that the three options below can require it: given without --semihosting, they are
    // refused by the parser.
    auto *on = app.add_flag("--semihosting", semihosting.on,
                            "serve the program's semihosting calls (BKPT 0xAB): console text on standard output, "
                            "input, board time, the heap, files, and an exit that ends vboard with the program's "
                            "status; without it a BKPT locks the core up, as on the chip");
    // CLI11 appends a validator's description to the type name. Emptying it leaves exactly "DIR",
    // the name refuse_empty_paths compares with.
    app.add_option("--semihosting-root", semihosting.root,
                   "the one directory the program's files are opened and removed in; names that lead out of it "
                   "(absolute, \"..\", symbolic links) are refused. Without it the program has no files")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory.description(""))
        ->needs(on);
    app.add_option("--semihosting-output", semihosting.output,
                   "write the program's standard output and errors to FILE, apart from the console bytes on "
                   "standard output")
        ->type_name("FILE")
        ->needs(on);
    app.add_option("--semihosting-input", semihosting.input,
                   "read the program's standard input from FILE (by default standard input, unless the console "
                   "reads it: then the program's input is at its end)")
        ->type_name("FILE")
        ->needs(on);
    // Has no needs(): coverage works with or without semihosting.
    app.add_option("--coverage", options.coverage_path,
                   "at exit write which lines of the firmware and of the --load programs ran to FILE, as an lcov "
                   "tracefile, from the ELF files' line tables")
        ->type_name("FILE");
}

}  // namespace vboard
