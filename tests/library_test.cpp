// The console library's functions called one by one inside the image on the
// board: memory and string functions, character and line I/O, hex output.
#include <cstring>

#include "board_call.h"
#include "board_fixture.h"
#include "board_memory.h"

namespace {

using testing_support::MonitorTest;

// The buffers lie 0x100 bytes apart, so what a test puts at A must stay within 256 bytes to leave
// B alone.
constexpr uint32_t A = 0x1FFF1000;
constexpr uint32_t B = 0x1FFF1100;

class LibraryTest : public MonitorTest {
protected:
    // A string_view carries no terminator, so one is added for the firmware's string functions.
    void put_text(uint32_t address, std::string_view text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        vboard::write_memory(board, address, bytes);
    }
    // The result is taken as signed so that -1 compares directly; tests that expect a pointer back
    // cast it to uint32_t again.
    int call(std::string_view name, std::initializer_list<uint32_t> args) {
        return static_cast<int>(vboard::call(board, name, args));
    }
    std::vector<uint8_t> bytes(uint32_t address, uint32_t length) { return vboard::read_memory(board, address, length); }
};

TEST_F(LibraryTest, MemsetStoresTheLowByteAndReturnsTheBuffer) {
    vboard::write_memory(board, A, std::vector<uint8_t>(8, 0x11));
    // Of 0x1AB only 0xAB is stored. The three 0x11 bytes left over show that the fill stops after
    // five.
    EXPECT_EQ(static_cast<uint32_t>(call("memset", {A, 0x1AB, 5})), A);
    EXPECT_EQ(bytes(A, 8), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11, 0x11}));
    call("memset", {A, 0, 0});
    // The length is signed: -3 must store nothing, where an unsigned reading would fill almost 4
    // GiB. Either call storing a zero would show in the first byte, still 0xAB.
    call("memset", {A, 0, static_cast<uint32_t>(-3)});
    EXPECT_EQ(bytes(A, 1)[0], 0xAB);
}

TEST_F(LibraryTest, MemcpyCopiesUpwardOnly) {
    vboard::write_memory(board, A, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(static_cast<uint32_t>(call("memcpy", {B, A, 4})), B);
    // The fifth byte is 0 because nothing has written there yet, so this also relies on the
    // board's RAM starting out zeroed.
    EXPECT_EQ(bytes(B, 5), (std::vector<uint8_t>{1, 2, 3, 4, 0}));
    // The source begins with 5, so even one byte copied would replace the 1 at B.
    call("memcpy", {B, A + 4, static_cast<uint32_t>(-1)});
    EXPECT_EQ(bytes(B, 1)[0], 1);
    // overlapping with the destination above: the first bytes repeat
    call("memcpy", {A + 1, A, 4});
    // The copy reads A[0] = 1 into A[1], then reads that 1 back for A[2], and so on up to A[4]. A
    // copy that went downward or through a buffer would give 1, 1, 2, 3, 4, 6 instead.
    EXPECT_EQ(bytes(A, 6), (std::vector<uint8_t>{1, 1, 1, 1, 1, 6}));
}

struct Comparison {
    const char *function;
    std::vector<uint8_t> first, second;
    int length;  // ignored by strcmp
    int result;
};

class Comparisons : public LibraryTest, public ::testing::WithParamInterface<Comparison> {};

// The C standard promises only the sign of the result; these functions are held to exactly -1, 0
// or 1.
TEST_P(Comparisons, GiveExactlyMinusOneZeroOrOne) {
    const Comparison &c = GetParam();
    vboard::write_memory(board, A, c.first);
    vboard::write_memory(board, B, c.second);
    EXPECT_EQ(call(c.function, {A, B, static_cast<uint32_t>(c.length)}), c.result);
}

// Unlike put_text this only builds the bytes, terminator included, so that a case can hold a
// string and the test can place it.
std::vector<uint8_t> text(const char *s) {
    std::vector<uint8_t> bytes(s, s + std::strlen(s));
    bytes.push_back(0);
    return bytes;
}

// 0x80 against 0x7F shows that bytes compare as unsigned, since as signed chars the order would
// turn round. Lengths of zero or less compare equal whatever the buffers hold. In strncmp a length
// of 10 on "ab" must end at the terminator and not run on into the bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Functions, Comparisons,
    ::testing::Values(Comparison{"memcmp", {0x80}, {0x7F}, 1, 1}, Comparison{"memcmp", {0x7F}, {0x80}, 1, -1},
                      Comparison{"memcmp", {1, 2, 3}, {1, 2, 3}, 3, 0},
                      Comparison{"memcmp", {1, 2, 9}, {1, 3, 0}, 3, -1},
                      Comparison{"memcmp", {1, 2, 9}, {1, 2, 0}, 2, 0},
                      Comparison{"memcmp", {1}, {2}, 0, 0}, Comparison{"memcmp", {1}, {2}, -5, 0},
                      Comparison{"strcmp", text("a"), text("ab"), 0, -1},
                      Comparison{"strcmp", text("ab"), text("a"), 0, 1},
                      Comparison{"strcmp", text("abc"), text("abc"), 0, 0},
                      Comparison{"strcmp", text(""), text(""), 0, 0},
                      Comparison{"strcmp", text("\x80"), text("\x7f"), 0, 1},
                      Comparison{"strcmp", text("az"), text("b"), 0, -1},
                      Comparison{"strncmp", text("abc"), text("abd"), 2, 0},
                      Comparison{"strncmp", text("abc"), text("abd"), 3, -1},
                      Comparison{"strncmp", text("abd"), text("abc"), 3, 1},
                      Comparison{"strncmp", text("ab"), text("ab"), 10, 0},
                      Comparison{"strncmp", text("a"), text("b"), 0, 0},
                      Comparison{"strncmp", text("a"), text("b"), -1, 0},
                      Comparison{"strncmp", text("a"), text("ab"), 5, -1}));

TEST_F(LibraryTest, StrlenAndStrcpy) {
    put_text(A, "");
    EXPECT_EQ(call("strlen", {A}), 0);
    put_text(A, "monitor");
    EXPECT_EQ(call("strlen", {A}), 7);
    // The 0xEE filling marks the end of the copy: seven letters and the terminator take B to B +
    // 7, and B + 8 must keep its 0xEE.
    vboard::write_memory(board, B, std::vector<uint8_t>(10, 0xEE));
    EXPECT_EQ(static_cast<uint32_t>(call("strcpy", {B, A})), B);
    EXPECT_EQ(bytes(B, 9), (std::vector<uint8_t>{'m', 'o', 'n', 'i', 't', 'o', 'r', 0, 0xEE}));
}

struct HexCase {
    uint32_t value;
    // The least number of digits, padded with zeros; it never cuts a value short, so 0x1FF in
    // column 2 prints 1ff.
    int column;
    const char *printed;
};

class HexOutput : public LibraryTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexOutput, PrintsLowerCaseWithAtLeastColumnDigits) {
    EXPECT_EQ(call("putxval", {GetParam().value, static_cast<uint32_t>(GetParam().column)}), 0);
    EXPECT_EQ(board.take_output(), GetParam().printed);
}

// Zero in column 0 still prints one digit. A column of 40 counts as 8, and one of -2 as 0.
INSTANTIATE_TEST_SUITE_P(Values, HexOutput,
                         ::testing::Values(HexCase{0x1F, 2, "1f"}, HexCase{0x1F, 8, "0000001f"},
                                           HexCase{0x1FF, 2, "1ff"}, HexCase{0, 0, "0"}, HexCase{0, 4, "0000"},
                                           HexCase{0xABCDEF12, 0, "abcdef12"}, HexCase{0xF, 1, "f"},
                                           // outside 0..8 the column is clamped
                                           HexCase{5, 40, "00000005"}, HexCase{5, -2, "5"}));

TEST_F(LibraryTest, PutcTurnsLineEndIntoCrLfAndPutsAddsNothing) {
    EXPECT_EQ(call("putc", {'\n'}), 0);
    EXPECT_EQ(board.take_output(), "\r\n");
    call("putc", {'\r'});
    EXPECT_EQ(board.take_output(), "\r");
    put_text(A, "");
    EXPECT_EQ(call("puts", {A}), 0);
    // No line end is added, unlike the standard puts.
    EXPECT_EQ(board.take_output(), "");
    put_text(A, "a\nb");
    call("puts", {A});
    EXPECT_EQ(board.take_output(), "a\r\nb");
}

TEST_F(LibraryTest, GetcTurnsCrIntoLfAndEchoes) {
    // CR and LF each count as a line end, so the pair gives two '\n' results and two echoed CR LF
    // pairs, not one.
    board.type("\r\nA");
    EXPECT_EQ(call("getc", {}), '\n');
    EXPECT_EQ(call("getc", {}), '\n');
    EXPECT_EQ(call("getc", {}), 'A');
    EXPECT_EQ(board.take_output(), "\r\n\r\nA");
}

TEST_F(LibraryTest, GetsStoresTheLineAndDropsTheTailOfALongOne) {
    vboard::write_memory(board, A, std::vector<uint8_t>(16, 0xEE));
    board.type("abc\r");
    // The count leaves out the line end, which isn't stored either: the terminator follows the c
    // directly.
    EXPECT_EQ(call("gets", {A, 80}), 3);
    EXPECT_EQ(bytes(A, 5), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0xEE}));

    board.type("\n");
    EXPECT_EQ(call("gets", {A, 80}), 0);
    EXPECT_EQ(bytes(A, 1)[0], 0);

    // size 4: three characters and the terminator; the rest is read to the
    // line end and dropped
    vboard::write_memory(board, A, std::vector<uint8_t>(16, 0xEE));
    // Both lines are typed ahead. If the dropping of "defg" stopped early or ran past the first
    // CR, the second call would not return xy.
    board.type("abcdefg\rxy\r");
    // -1 reports the line as too long, yet the three characters that fit are stored and
    // terminated.
    EXPECT_EQ(call("gets", {A, 4}), -1);
    EXPECT_EQ(bytes(A, 5), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0xEE}));
    EXPECT_EQ(call("gets", {A, 4}), 2);
    EXPECT_EQ(bytes(A, 3), (std::vector<uint8_t>{'x', 'y', 0}));
    // This is the first take of the output, so it holds the echo of all four lines. The dropped
    // characters are echoed too.
    EXPECT_EQ(board.take_output(), "abc\r\n\r\nabcdefg\r\nxy\r\n");
}

}  // namespace
