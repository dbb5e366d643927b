// What a verify compares with the target: what the file says the memory
// holds, and of an ELF file's segments only their bytes in the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex_text.h"
#include "image_files.h"
#include "montool_session.h"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;

class MontoolVerify : public MontoolOnPty {
protected:
    MontoolVerify() : MontoolOnPty({}) {}
};

// An ELF file whose segment ends in a .bss: a load clears it, the program
// then uses it, and a verify compares only what the file holds, so it
// still finds the program in place; a byte of the file's own that changed
// is still found.
TEST_F(MontoolVerify, OfAnElfFileLeavesItsBssOut) {
    const auto data = random_bytes(16, 21);
    const auto file = make_elf({{0x1FFF3400, data}}, [](Elf32_Ehdr &, auto &programs) { programs[0].p_memsz = 48; });
    const std::string elf = test_file("with_bss.elf", as_string(file));
    ASSERT_EQ(tool({"exec", "mw 1fff3410 12345678"}).status, 0);
    ASSERT_EQ(tool({"load", elf}).status, 0);
    auto cleared = tool({"exec", "dw 1fff3410 1fff341f"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, word_dump_line(0x1FFF3410, {0, 0, 0, 0})) << "a load places the .bss's zeros";

    ASSERT_EQ(tool({"exec", "mw 1fff3418 cafef00d"}).status, 0);
    auto verified = tool({"--json", "verify", elf});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("\"bytes\":16,")) << verified.out;

    ASSERT_EQ(tool({"exec", "mb 1fff3405 " + common::hex_digits(data[5] ^ 0x40u, 2)}).status, 0);
    auto changed = tool({"verify", elf});
    EXPECT_EQ(changed.status, 1);
    EXPECT_THAT(changed.err, HasSubstr("montool: verify failed: the target differs at 0x1fff3405")) << changed.err;
}

}  // namespace
