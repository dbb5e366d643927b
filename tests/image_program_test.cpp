// Every image the build makes, programs placed with --load, and bad image
// files, as a user meets them through the vboard program.
#include <gmock/gmock.h>

#include <sstream>

#include "board_fixture.h"
#include "image_files.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using testing_support::Bytes;
using testing_support::FileSegment;
using testing_support::make_elf;
using testing_support::make_ihex;
using testing_support::ProgramRun;

// Takes exactly the characters of the view; no terminating zero is added, which would be a stray
// byte at the end of a HEX file.
Bytes text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// "--load {}@1fff1000" with {} as the path, split at spaces into arguments.
std::vector<std::string> arguments(std::string options, const std::string &path) {
    // Only the first {} is replaced, and options without one pass through unchanged.
    if (auto at = options.find("{}"); at != std::string::npos) options.replace(at, 2, path);
    std::vector<std::string> words;
    // The split comes after the path is put in, so a path with a space in it would fall apart into
    // two arguments.
    std::istringstream split(options);
    for (std::string word; split >> word;) words.push_back(word);
    return words;
}

// GoogleTest builds a new fixture for each test, so each has its own directory member and the
// cases below can reuse names such as prog.bin, o.elf and m.elf.
class ImageProgram : public ::testing::Test {
protected:
    // Returns the full path as the program will be given it; the bad-image tests expect that same
    // text in the error line.
    std::string file(const std::string &name, const Bytes &bytes) {
        std::string path = dir_ / name;
        testing_support::write_bytes(path, bytes);
        return path;
    }

    // The board program on a pipe, with the support library's time limit.
    static ProgramRun run(std::vector<std::string> args, const std::string &input) {
        return testing_support::run_program(args, input);
    }

    testing_support::TemporaryDirectory dir_;
};

TEST_F(ImageProgram, ElfHexAndBinaryImagesGiveTheSameSession) {
    // mh puts the halfword 1234 at 1fff0000, dh shows it and g jumps to it. The address given to g
    // is odd because bit 0 selects Thumb state, the only one a Cortex-M runs in.
    const std::string session = "dw 0 3f\rmh 1fff0000 1234\rdh 1fff0000 1fff000f\rg 1fff0001\r";
    ProgramRun elf = run({"--stats", testing_support::firmware_file("firmware.elf")}, session);
    // An ASSERT, since this run is the reference for the other two and comparing them with a wrong
    // one would only add noise.
    ASSERT_EQ(elf.status, 3) << elf.err;  // ends locked up, on the word written at 1fff0000
    // The first two words of a Cortex-M image are the initial stack pointer, 0x20010000, and the
    // reset vector. 0x101 has the Thumb bit set, so the code starts at 0x100.
    EXPECT_THAT(elf.out, HasSubstr("00000000: 20010000 00000101")) << elf.out;
    // Both output streams are compared whole, so the formats may differ in nothing the program
    // prints, whatever --stats adds included.
    for (const char *other : {"firmware.bin", "firmware.hex"}) {
        ProgramRun run_of_other = run({"--stats", testing_support::firmware_file(other)}, session);
        EXPECT_EQ(run_of_other.status, elf.status) << other;
        EXPECT_EQ(run_of_other.out, elf.out) << other;
        EXPECT_EQ(run_of_other.err, elf.err) << other;
    }
}

// The routine of the README: stores its argument (r0) at the address in
// its data word and returns.
Bytes store_routine(uint32_t target) {
    // The code takes eight bytes, so the data word lies at offset 8: with the routine at 1fff1000
    // it is at 1fff1008, the address that the test of several loads patches.
    Bytes code = {0x01, 0x49, 0x08, 0x60, 0x70, 0x47, 0x00, 0xBF};
    // Low byte first, as the little-endian core reads it: 0x1FFF1100 becomes 00 11 FF 1F.
    for (int shift = 0; shift < 32; shift += 8) code.push_back(static_cast<uint8_t>(target >> shift));
    return code;
}

struct LoadCase {
    const char *name;
    std::string options;  // {} stands for the file's path
    std::string file_name;
    // A function rather than the bytes themselves, so that a file is built when its test runs and
    // not when the cases are listed.
    std::function<Bytes()> contents;
    std::string session;
    std::string answer;
};

// Without this GoogleTest would print a failing parameter as a dump of the struct's raw bytes.
void PrintTo(const LoadCase &c, std::ostream *out) {
    *out << c.name;
}

// ImageProgram already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class LoadedProgram : public ImageProgram, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadedProgram, RunsWithGAtOnce) {
    const LoadCase &c = GetParam();
    auto args = arguments(c.options, file(c.file_name, c.contents()));
    // The firmware goes last, after the options: the loaded file is a program beside it, not the
    // image the board boots.
    args.push_back(testing_support::firmware_path());
    ProgramRun result = run(args, c.session);
    EXPECT_EQ(result.status, 0) << result.err;
    // The answer holds the echo of the typed lines and the prompts between them, so only the first
    // and the last prompt are added here. Comparing the whole output also catches any extra line.
    EXPECT_EQ(result.out, "monitor> " + testing_support::crlf(c.answer) + "monitor> ");
}

// g enters the routine at 1fff1000 with the Thumb bit set and cafe as its argument. The routine
// stores that at 1fff1100, where dw reads it back, so the answer is right only if the code and its
// data word were both loaded.
const std::string STORE_SESSION = "g 1fff1001 cafe\rdw 1fff1100 1fff1103\r";
const std::string STORE_ANSWER =
    "g 1fff1001 cafe\nmonitor> dw 1fff1100 1fff1103\n1fff1100: 0000cafe                              ....            \n";

// The file called just store has no extension, so its contents must tell that it is ELF. In
// external RAM the target 0x60000100 lies within the 65536 bytes mapped from 0x60000000. A binary
// needs its address after @, with or without 0x; HEX and ELF files bring their own.
INSTANTIATE_TEST_SUITE_P(
    Formats, LoadedProgram,
    ::testing::Values(
        LoadCase{"Binary", "--load {}@1fff1000", "store.bin", [] { return store_routine(0x1FFF1100); },
                 STORE_SESSION, STORE_ANSWER},
        LoadCase{"BinaryWith0x", "--load {}@0x1FFF1000", "store.bin", [] { return store_routine(0x1FFF1100); },
                 STORE_SESSION, STORE_ANSWER},
        LoadCase{"Hex", "--load {}", "store.hex",
                 [] { return text_bytes(make_ihex({{0x1FFF1000, store_routine(0x1FFF1100)}})); }, STORE_SESSION,
                 STORE_ANSWER},
        LoadCase{"Elf", "--load {}", "store.elf", [] { return make_elf({{0x1FFF1000, store_routine(0x1FFF1100)}}); },
                 STORE_SESSION, STORE_ANSWER},
        LoadCase{"ElfNamedByItsContents", "--load {}", "store", [] {
                     return make_elf({{0x1FFF1000, store_routine(0x1FFF1100)}});
                 },
                 STORE_SESSION, STORE_ANSWER},
        LoadCase{"ExternalRam", "--external-ram 65536 --load {}@60000000", "store.bin",
                 [] { return store_routine(0x60000100); }, "g 60000001 beef\rdw 60000100 60000103\r",
                 "g 60000001 beef\nmonitor> dw 60000100 60000103\n60000100: 0000beef                              ....            \n"},
        LoadCase{"ElfOfTwoSegmentsCodeAndData", "--load {}", "two.elf",
                 [] {
                     // This session never runs the routine, so what dw shows at 1fff1100 came from
                     // the second segment. The bytes 11 22 33 44 read as the word 44332211, and
                     // the text column shows them in memory order: a dot for 0x11, then the
                     // characters for 0x22, 0x33 and 0x44.
                     return make_elf({{0x1FFF1000, store_routine(0x1FFF1100)}, {0x1FFF1100, {0x11, 0x22, 0x33, 0x44}}});
                 },
                 "dw 1fff1100 1fff1103\r",
                 "dw 1fff1100 1fff1103\n1fff1100: 44332211                              .\"3D            \n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImageProgram, SeveralLoadsArePlacedInTheOrderGiven) {
    std::string code = file("code.bin", store_routine(0x1FFF1100));
    // These four bytes replace the routine's data word at 1fff1008, turning its target from
    // 1fff1100 into 1fff1200. Loaded in the other order, code.bin would put the old target back
    // and the 7 would not appear at 1fff1200. Separate loads may thus overlap, while overlapping
    // data within one file is refused.
    std::string patch = file("patch.hex", text_bytes(make_ihex({{0x1FFF1008, {0x00, 0x12, 0xFF, 0x1F}}})));
    ProgramRun result = run({"--load", code + "@1fff1000", "--load", patch, testing_support::firmware_path()},
                            "g 1fff1001 7\rdw 1fff1200 1fff1203\r");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "monitor> " +
                              testing_support::crlf("g 1fff1001 7\nmonitor> dw 1fff1200 1fff1203\n"
                                                    "1fff1200: 00000007                              ....            \n") +
                              "monitor> ");
}


// A bad file, how it is given, and the one line that refuses it.
struct BadImage {
    const char *name;
    std::string file_name;
    std::function<Bytes()> contents;
    std::string options;  // {} stands for the file's path; as the firmware image when empty
    // Only the part after the program's name and the file's path, which the test puts in front.
    std::string message;
};

void PrintTo(const BadImage &c, std::ostream *out) {
    *out << c.name;
}

// With the default size a range ends 15 bytes after its start, as in 0x40038400-0x4003840f. The
// cases that use this are refused for where the bytes lie or how they are given, so their value
// does not matter.
Bytes elf_at(uint32_t address, size_t size = 16) {
    return make_elf({{address, Bytes(size, 0xA5)}});
}

// The file comes to 100 bytes: 52 of ELF header, 32 of program header and 16 of data, which puts
// the data at offset 84. The messages below quote these numbers. The callback gets both headers by
// reference and may also add program headers.
Bytes spoiled_elf(const std::function<void(Elf32_Ehdr &, std::vector<Elf32_Phdr> &)> &spoil) {
    return make_elf({{0x1FFF1000, Bytes(16, 0xA5)}}, spoil);
}

// Each of 65,533 program headers claims the whole file, about 2 MB: read
// one by one, that would be 128 GiB.
Bytes elf_of_many_headers() {
    // The count must fit e_phnum, which has 16 bits.
    constexpr size_t COUNT = 65533;
    // 52 + 65533 * 32 + 16 is 2097124, or 0x1FFFE4, so a segment of this size at address 0 ends at
    // 0x001fffe3, as the expected message says.
    const auto file_size = static_cast<uint32_t>(sizeof(Elf32_Ehdr) + COUNT * sizeof(Elf32_Phdr) + 16);
    return spoiled_elf([&](Elf32_Ehdr &header, std::vector<Elf32_Phdr> &programs) {
        header.e_phnum = COUNT;
        // Copies of the first header keep its type, so every one of them counts as a segment to
        // load.
        programs.resize(COUNT, programs[0]);
        for (auto &program : programs) {
            // From offset 0 the claimed size covers the file exactly, so the check against the end
            // of the file passes and the refusal has to come from the range in flash.
            program.p_offset = 0;
            program.p_filesz = program.p_memsz = file_size;
            program.p_paddr = 0;
        }
    });
}

class BadImageFile : public ImageProgram, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImageFile, IsRefusedWithStatus1AndOneLineNamingTheFault) {
    const BadImage &c = GetParam();
    std::string path = file(c.file_name, c.contents());
    // Without options the file itself is the firmware image. With options it is a program to load,
    // and the real firmware is added after it.
    auto args = arguments(c.options.empty() ? "{}" : c.options, path);
    if (!c.options.empty()) args.push_back(testing_support::firmware_path());
    // Had the image been accepted, the monitor would have had a command to answer; the empty
    // output checked below shows that nothing ran.
    ProgramRun result = run(args, "dw 0\r");
    EXPECT_EQ(result.status, 1);
    // The whole of the error output is compared, so a second line would fail the test as well.
    EXPECT_EQ(result.err, "vboard: " + path + ": " + c.message + "\n");
    EXPECT_EQ(result.out, "");
}

// The ends of ranges are inclusive: 32 bytes at 0x2000fff0 end at 0x2001000f, past SRAM's last
// byte 0x2000ffff. Segments are numbered in file order, not by address, so the overlap in v.elf is
// between 2 and 0. In c.hex the record's bytes add up to 0x0e, whose two's complement is the
// checksum 0xf2. The mistyped address 1fff1OOO ends in letters, not zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadImageFile,
    ::testing::Values(
        BadImage{"PeripheralArea", "p.elf", [] { return elf_at(0x40038400); }, "",
                 "segment 0 at 0x40038400-0x4003840f is outside flash and SRAM"},
        BadImage{"SystemControlSpace", "s.elf", [] { return elf_at(0xE000ED00); }, "",
                 "segment 0 at 0xe000ed00-0xe000ed0f is outside flash and SRAM"},
        BadImage{"BitBandAlias", "b.elf", [] { return elf_at(0x22000000); }, "",
                 "segment 0 at 0x22000000-0x2200000f is outside flash and SRAM"},
        BadImage{"Unmapped", "u.elf", [] { return elf_at(0x30000000); }, "",
                 "segment 0 at 0x30000000-0x3000000f is outside flash and SRAM"},
        BadImage{"PastTheEndOfSram", "e.elf", [] { return elf_at(0x2000FFF0, 32); }, "",
                 "segment 0 at 0x2000fff0-0x2001000f runs past the end of SRAM (0x1fff0000-0x2000ffff)"},
        BadImage{"ExternalRamNotMapped", "x.elf", [] { return elf_at(0x60000000); }, "",
                 "segment 0 at 0x60000000-0x6000000f is outside flash and SRAM"},
        BadImage{"PastTheEndOfTheAddressSpace", "a.elf", [] { return elf_at(0xFFFFFF00, 0x800); }, "",
                 "segment 0 (2048 bytes at 0xffffff00) runs past 0xffffffff"},
        BadImage{"SegmentSizeOf4GiB", "f.elf",
                 [] {
                     return spoiled_elf([](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) {
                         // Offset 84 plus 0xFFFFFFFF wraps to 83 in 32 bits, which would seem to
                         // lie inside the 100 bytes, so the sum needs a wider type. Both sizes are
                         // set, or the file size would exceed the memory size and draw a different
                         // message.
                         p[0].p_filesz = p[0].p_memsz = 0xFFFFFFFF;
                     });
                 },
                 "", "segment 0 (4294967295 bytes at file offset 84) runs past the end of the file (100 bytes)"},
        BadImage{"MemorySizeOf4GiB", "z.elf",
                 [] {
                     // The segment starts at 0 so that its last byte, 0xfffffffe, still lies in
                     // the address space. From 0x1FFF1000 the same size would run past 0xffffffff,
                     // which is another refusal.
                     return make_elf({{0, Bytes(16, 0xA5)}}, [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) {
                         p[0].p_memsz = 0xFFFFFFFF;
                     });
                 },
                 "", "segment 0 at 0x00000000-0xfffffffe runs past the end of flash (0x00000000-0x000fffff)"},
        BadImage{"ZerosPastTheEndOfSram", "bss.elf",
                 [] {
                     // The eight bytes in the file fit. It is the zeros after them, up to 0x20
                     // bytes in memory, that reach 0x2001000f, so the check must go by the memory
                     // size.
                     return make_elf({{0x2000FFF0, Bytes(8, 0xA5)}}, [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) {
                         p[0].p_memsz = 0x20;
                     });
                 },
                 "--load {}", "segment 0 at 0x2000fff0-0x2001000f runs past the end of SRAM (0x1fff0000-0x2000ffff)"},
        BadImage{"ZerosOverTheNextSegment", "bss2.elf",
                 [] {
                     // In the file the segments only touch: the first ends at 0x1fff100f and the
                     // second starts at 0x1fff1010. Grown to 0x20 bytes in memory, the first one's
                     // zeros cover the second completely.
                     return make_elf({{0x1FFF1000, Bytes(16)}, {0x1FFF1010, Bytes(16)}},
                                     [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) { p[0].p_memsz = 0x20; });
                 },
                 "--load {}", "segment 1 at 0x1fff1010-0x1fff101f overlaps segment 0 at 0x1fff1000-0x1fff101f"},
        BadImage{"MemorySmallerThanTheFile", "m.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) { p[0].p_memsz = 8; }); },
                 "", "segment 0 has 16 bytes in the file but only 8 in memory"},
        BadImage{"ProgramHeadersOfSevenBytes", "h7.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_phentsize = 7; }); }, "",
                 "program headers of 7 bytes each, not the 32 of a 32-bit ELF file"},
        BadImage{"CoreDump", "core.elf", [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_type = ET_CORE; }); },
                 "", "a core dump, not an executable"},
        BadImage{"RelocatableObject", "o.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_type = ET_REL; }); }, "--load {}",
                 "a relocatable object file, not an executable: link it first"},
        BadImage{"SegmentOffsetPastTheFile", "o.elf",
                 [] {
                     // 0xFFFFFFF0 plus the 16 bytes is exactly 2^32, which a 32-bit sum would turn
                     // into 0, an end that looks to be within the file.
                     return spoiled_elf([](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) { p[0].p_offset = 0xFFFFFFF0; });
                 },
                 "", "segment 0 (16 bytes at file offset 4294967280) runs past the end of the file (100 bytes)"},
        BadImage{"ManyHeadersEachCoveringTheFile", "m.elf", elf_of_many_headers, "",
                 "segment 0 at 0x00000000-0x001fffe3 runs past the end of flash (0x00000000-0x000fffff)"},
        BadImage{"OverlappingSegments", "v.elf",
                 [] { return make_elf({{0x1FFF1000, Bytes(16)}, {0x1FFF0000, Bytes(16)}, {0x1FFF1008, Bytes(4)}}); },
                 "", "segment 2 at 0x1fff1008-0x1fff100b overlaps segment 0 at 0x1fff1000-0x1fff100f"},
        BadImage{"BigEndian", "be.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_ident[EI_DATA] = ELFDATA2MSB; }); }, "",
                 "big-endian ELF file; the Cortex-M3 here is little-endian"},
        BadImage{"SixtyFourBit", "64.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_ident[EI_CLASS] = ELFCLASS64; }); }, "",
                 "not a 32-bit ELF file"},
        BadImage{"OtherMachine", "x86.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_machine = EM_386; }); }, "",
                 "not an ARM image (machine 3)"},
        BadImage{"ProgramHeadersPastTheFile", "h.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &h, auto &) { h.e_phoff = 0x10000; }); }, "",
                 "program header table at file offset 65536 runs past the end of the file"},
        BadImage{"NothingToLoad", "n.elf",
                 [] { return spoiled_elf([](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) { p[0].p_type = PT_NOTE; }); },
                 "", "no loadable segment"},
        BadImage{"HexChecksum", "c.hex", [] { return text_bytes(":0400000001020304F1\n:00000001FF\n"); }, "",
                 "line 1: checksum 0xf1 should be 0xf2"},
        BadImage{"HexCutShort", "t.hex",
                 [] {
                     // Cutting at the last colon removes just the end-of-file record. The data
                     // records before it stay whole, so neither a checksum nor a short line can be
                     // what gets reported.
                     std::string hex = make_ihex({{0x100, Bytes(40, 1)}});
                     return text_bytes(hex.substr(0, hex.rfind(':')));
                 },
                 "", "no end-of-file record; the file is cut short"},
        BadImage{"HexRecordType", "r.hex", [] { return text_bytes(":00000006FA\n:00000001FF\n"); }, "",
                 "line 1: unknown record type 0x06"},
        BadImage{"HexWithoutData", "l.hex", [] { return text_bytes(":00000001FF\n"); }, "--load {}",
                 "no data records"},
        BadImage{"HexOverlap", "ov.hex",
                 [] { return text_bytes(":020000000102FB\n:0100010003FB\n:00000001FF\n"); }, "",
                 "line 2: data at 0x00000001-0x00000001 overlaps line 1"},
        BadImage{"HexEndWithData", "e.hex", [] { return text_bytes(":03000000010203F7\n:01000001AA54\n"); }, "",
                 "line 2: end-of-file record with data in it (1 byte)"},
        BadImage{"HexLinearBaseWithAnAddress", "b.hex",
                 [] { return text_bytes(":020010041FFFCC\n:03000000010203F7\n:00000001FF\n"); }, "--load {}",
                 "line 1: extended linear address record with 0x0010 in its address field, where the format has "
                 "0000"},
        BadImage{"HexPeripheralArea", "p.hex", [] { return text_bytes(make_ihex({{0x40000000, Bytes(4)}})); }, "",
                 "data from line 2 at 0x40000000-0x40000003 is outside flash and SRAM"},
        BadImage{"BinaryLargerThanFlash", "big.bin", [] { return Bytes(0x100010); }, "",
                 "the image at 0x00000000-0x0010000f runs past the end of flash (0x00000000-0x000fffff)"},
        BadImage{"EmptyBinary", "empty.bin", [] { return Bytes(); }, "", "empty file, nothing to load"},
        BadImage{"LoadBinaryWithoutAddress", "prog.bin", [] { return Bytes(16); }, "--load {}",
                 "a binary file needs a load address (FILE@ADDR)"},
        BadImage{"LoadWithAMistypedAddress", "prog.bin", [] { return Bytes(16); }, "--load {}@1fff1OOO",
                 "\"1fff1OOO\" after @ is not an address in hex"},
        BadImage{"LoadElfWithAddress", "prog.elf", [] { return elf_at(0x1FFF1000); }, "--load {}@1fff2000",
                 "an ELF or HEX file carries its own addresses; @ADDR is for binary files"},
        BadImage{"LoadIntoFlash", "prog.bin", [] { return Bytes(16); }, "--load {}@100",
                 "the image at 0x00000100-0x0000010f is outside SRAM; that is flash, which holds the firmware and "
                 "takes no --load: link the program for SRAM, 0x1fff0000 up to the stack at 0x2000c000"},
        BadImage{"LoadOnTheExternalBus", "prog.bin", [] { return Bytes(16); }, "--load {}@60000000",
                 "the image at 0x60000000-0x6000000f is outside SRAM; that is the external bus, where "
                 "--external-ram BYTES maps RAM"},
        BadImage{"LoadPastExternalRam", "prog.bin", [] { return Bytes(0x2000); },
                 "--external-ram 4096 --load {}@60000000",
                 "the image at 0x60000000-0x60001fff runs past the end of external RAM (0x60000000-0x60000fff); "
                 "--external-ram maps too little for it: it needs RAM up to 0x60002000"}),
    [](const auto &info) { return std::string(info.param.name); });

// A text file given as the image by mistake boots as the chip would boot
// it, into a lockup, and a line first says its first words are no vector
// table; the real images say nothing of the kind.
TEST_F(ImageProgram, ATextFileAsTheImageIsSaidToHaveNoVectorTable) {
    // The two words in the message are the text's first eight characters read as little-endian:
    // "Hell" is 48 65 6c 6c, giving 0x6c6c6548, and "o, t" is 6f 2c 20 74, giving 0x74202c6f.
    std::string path = file("notes.txt", text_bytes("Hello, this is not firmware\n"));
    ProgramRun result = run({path}, "x\r");
    // Status 3 is that of a run ending in a lockup, where a refused file gives 1: the text is
    // accepted as a raw binary and does run.
    EXPECT_EQ(result.status, 3);
    // Matched only as far as the start of the lockup line, which leaves the wording of the reason
    // open.
    EXPECT_THAT(result.err, StartsWith("vboard: " + path +
                                       ": its first words are no vector table (initial sp 0x6c6c6548, reset vector "
                                       "0x74202c6f); it boots as the chip would boot it\nvboard: lockup: "))
        << result.err;
    // The ELF, binary and HEX builds must all pass the vector table check in silence, as it works
    // on the loaded words and not on the format.
    for (const char *image : {"firmware.elf", "firmware.bin", "firmware.hex"}) {
        ProgramRun real = run({"--quiet", std::string(FIRMWARE_DIR) + "/" + image}, "");
        EXPECT_EQ(real.err, "") << image;
    }
}

}  // namespace
