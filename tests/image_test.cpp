// The built files themselves: the flash image's vector table and layout,
// and the symbols that the two relocatable objects export and need.
#include <set>

#include "board_fixture.h"
#include "elf_file.h"

namespace {

using testing_support::firmware_file;
using testing_support::symbol;

// Index counts words, not bytes. The loop shifts in byte 3 first and byte 0 last, so the
// little-endian bytes 00 00 01 20 give 0x20010000. The cast to uint8_t keeps a char of 0x80 or
// more from sign-extending over the bytes already shifted in, and at() throws past the end.
uint32_t word_at(const std::string &bytes, size_t index) {
    uint32_t word = 0;
    for (size_t i = 4; i-- > 0;) word = word << 8 | static_cast<uint8_t>(bytes.at(index * 4 + i));
    return word;
}

struct ObjectSymbols {
    std::set<std::string> defined;    // global, in the object
    std::set<std::string> undefined;  // needed from elsewhere
};

// Local symbols are skipped, so file-private helpers can come and go without touching the expected
// sets. The relocatable check doesn't stop the function: the sets are still built after it fails.
ObjectSymbols object_symbols(const std::string &path) {
    auto object = common::ElfFile::read(path);
    EXPECT_TRUE(object.relocatable()) << path << " is not a relocatable object";
    ObjectSymbols result;
    for (const auto &sym : object.symbols()) {
        if (sym.global) (sym.defined ? result.defined : result.undefined).insert(sym.name);
    }
    return result;
}

TEST(FlashImage, VectorTableHoldsStackTopResetAndStubs) {
    auto image = testing_support::file_contents(firmware_file("firmware.bin"));
    // Has to be fatal: the loop below reads up to word 63, whose last byte is at 0xFF.
    ASSERT_GE(image.size(), 0x100u);
    EXPECT_EQ(word_at(image, 0), 0x20010000u);
    EXPECT_EQ(word_at(image, 1), symbol("reset_entry"));
    for (size_t word = 2; word < 64; ++word) {
        // HardFault (3), SVCall (11) and PendSV (14) have entries of their own; the other words,
        // reserved ones and SysTick (15) included, share intr_entry.
        const char *handler = word == 3 ? "hardfault_entry" : word == 11 ? "svc_entry" : word == 14 ? "pendsv_entry"
                                                                                                    : "intr_entry";
        EXPECT_EQ(word_at(image, word), symbol(handler)) << "vector word " << word;
        // A Cortex-M core loads bit 0 of a vector into its Thumb state, and a handler entered with
        // it clear faults.
        EXPECT_EQ(word_at(image, word) & 1, 1u) << "vector word " << word << " lacks the Thumb bit";
    }
}

TEST(FlashImage, LayoutSymbolsFollowTheMemoryMap) {
    EXPECT_EQ(symbol("_romvector_start"), 0x0u);
    EXPECT_EQ(symbol("_romvector_end"), 0x100u);
    EXPECT_EQ(symbol("_text_start"), 0x100u);
    EXPECT_EQ(symbol("_data_start"), 0x1FFF0000u);
    EXPECT_EQ(symbol("_main_stack"), 0x20010000u);
    // At most, not equal, since alignment may leave a gap between sections.
    EXPECT_LE(symbol("_etext"), symbol("_rodata_start"));
    EXPECT_LE(symbol("_erodata"), symbol("_data_org"));
    EXPECT_EQ(symbol("_edata"), symbol("_data_end"));
    EXPECT_LE(symbol("_data_end"), symbol("_bss_start"));
    EXPECT_EQ(symbol("_ebss"), symbol("_bss_end"));
    EXPECT_EQ(symbol("_end"), symbol("_bss_end"));
    // The system keeps no data of its own: nothing to copy or clear.
    EXPECT_EQ(symbol("_data_end"), symbol("_data_start"));
    EXPECT_EQ(symbol("_bss_end"), symbol("_bss_start"));
}

TEST(FlashImage, StartUpLabelsAreInTheImage) {
    for (const char *label : {"data_init", "data_loop", "bss_init", "bss_loop", "start_main", "die",
                              "disable_wdt", "setup_pll", "board_setup", "monitor_main"}) {
        EXPECT_TRUE(testing_support::firmware_image().symbol(label)) << label;
    }
    // board_setup carries the Thumb bit in its symbol value and disable_wdt doesn't; with it
    // masked off, both name the same first instruction.
    EXPECT_EQ(symbol("board_setup") & ~1u, symbol("disable_wdt"));
}

TEST(RelocatableObjects, LibExportsTheConsoleAndStringFunctionsOnly) {
    auto lib = object_symbols(firmware_file("lib.o"));
    // The whole set is compared, so a new helper left global fails here just as a missing function
    // does.
    EXPECT_EQ(lib.defined, (std::set<std::string>{"memset", "memcpy", "memcmp", "strlen", "strcpy", "strcmp",
                                                   "strncmp", "putc", "getc", "puts", "gets", "putxval"}));
    EXPECT_EQ(lib.undefined, (std::set<std::string>{"serial_send_byte", "serial_recv_byte"}));
}

TEST(RelocatableObjects, MainExportsMainAndNeedsTheDriverAndMonitor) {
    auto main = object_symbols(firmware_file("main.o"));
    EXPECT_EQ(main.defined, (std::set<std::string>{"main"}));
    EXPECT_EQ(main.undefined, (std::set<std::string>{"serial_init", "monitor_main"}));
}

}  // namespace
