#include "monitor.h"

#include <stdint.h>

#include "lib.h"
#include "mmio.h"

namespace {

constexpr int LINE_SIZE = 80;
constexpr int NO_WIDTH = -1;
constexpr int DUMP_LINE_BYTES = 16;
constexpr int DEFAULT_DUMP_BYTES = 64;
constexpr int MAX_DUMP_BYTES = 0x1000000;

constexpr char PROMPT[] = "monitor> ";
constexpr char ERROR_MESSAGE[] = "error.\n";

// Argument words: commands with up to two numbers scan into 0 and 1, the
// port read and each modify answer into 2.
constexpr int FIRST = 0;
constexpr int SECOND = 1;
constexpr int SINGLE = 2;

void error() {
    puts(ERROR_MESSAGE);
}

// --- memory access by width -------------------------------------------------

uint32_t peek8(uint32_t address) { return mmio_read8(address); }
uint32_t peek16(uint32_t address) { return mmio_read16(address); }
uint32_t peek32(uint32_t address) { return mmio_read32(address); }
void poke8(uint32_t address, uint32_t value) { mmio_write8(address, value & 0xFF); }
void poke16(uint32_t address, uint32_t value) { mmio_write16(address, value & 0xFFFF); }
void poke32(uint32_t address, uint32_t value) { mmio_write32(address, value); }

void pokeX(uint32_t address, uint32_t value, int width) {
    switch (width) {
    case 1: poke8(address, value); break;
    case 2: poke16(address, value); break;
    case 4: poke32(address, value); break;
    default: break;
    }
}

uint32_t align_val(uint32_t address, int width) {
    switch (width) {
    case 2: return address & ~1u;
    case 4: return address & ~3u;
    default: return address;
    }
}

// A blank as wide as one unit of the width. Kept out of line so that
// printing a unit, the dump's common case, needs no stack frame.
[[gnu::noinline]] void put_blank_unit(int width) {
    for (int digits = 2 * width; digits > 0; --digits) {
        putc(' ');
    }
}

// Prints the unit at address as two hex digits a byte, or for a negative
// width a blank as wide.
void putxX_peekX(uint32_t address, int width) {
    uint32_t value;
    switch (width) {
    case 1: value = peek8(address); break;
    case 2: value = peek16(address); break;
    case 4: value = peek32(address); break;
    case -1: case -2: case -4: put_blank_unit(-width); return;
    default: return;
    }
    putxval(value, width * 2);
}

// --- command grammar ----------------------------------------------------------

// Setting bit 5 folds upper-case letters onto lower case, and only the two
// cases of a letter land on it.
constexpr int LOWER_CASE = 0x20;

int getbitwidth(int ch) {
    switch (ch | LOWER_CASE) {
    case 'b': return 1;
    case 'h': return 2;
    case 'w': return 4;
    default: return NO_WIDTH;
    }
}

int hex_digit(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch |= LOWER_CASE;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Every byte that is not a hex digit separates numbers; a long run keeps its
// last eight digits, as the shifts push the oldest ones out.
int getvalue(const char *str, uint32_t *values, int max) {
    int count = 0;
    for (;;) {
        uint32_t number = 0;
        const char *run = str;
        for (int digit; (digit = hex_digit(static_cast<unsigned char>(*str))) >= 0; ++str) {
            number = number * 16 + static_cast<uint32_t>(digit);
        }
        if (str == run) {
            if (*str == '\0') {
                return count;
            }
            ++str;
            continue;
        }
        values[count++] = number;
        if (count >= max) {
            return count;
        }
    }
}

// The memory commands all start alike: the width letter right after the
// command letter, then numbers. Returns the width, or prints the error and
// returns NO_WIDTH.
int command_width(const char *line) {
    int width = getbitwidth(line[1]);
    if (width < 0) {
        error();
    }
    return width;
}

// --- commands -------------------------------------------------------------------

int printable(uint32_t byte) {
    return byte >= 0x20 && byte <= 0x7E ? static_cast<int>(byte) : '.';
}

// "1fff0000: ", as dump lines and modify steps begin.
void put_address(uint32_t address) {
    putxval(address, 8);
    puts(": ");
}

void dump_line(uint32_t address, int count, int width) {
    put_address(address);
    int offset = 0;
    for (; offset < count; offset += width) {
        putxX_peekX(address + offset, width);
        putc(' ');
    }
    // A short line keeps the full width of the hex column.
    for (; offset < DUMP_LINE_BYTES; offset += width) {
        putxX_peekX(address + offset, -width);
        putc(' ');
    }
    puts("  ");
    for (int i = 0; i < DUMP_LINE_BYTES; ++i) {
        putc(i < count ? printable(peek8(address + i)) : ' ');
    }
    putc('\n');
}

// Scans up to two numbers after the width letter; with at least one the
// current address becomes the first. Either way it is aligned to the width.
int scan_start(const char *line, uint32_t *args, uint32_t *current, int width) {
    int found = getvalue(&line[2], args, 2);
    if (found >= 1) {
        *current = args[FIRST];
    }
    *current = align_val(*current, width);
    return found;
}

void dump_command(const char *line, uint32_t *args, uint32_t *current) {
    int width = command_width(line);
    if (width < 0) {
        return;
    }
    int length = DEFAULT_DUMP_BYTES;
    if (scan_start(line, args, current, width) == 2) {
        // Worked from the start as typed, in wrapping arithmetic; a range
        // that comes out at zero or below prints nothing.
        length = static_cast<int>(align_val(args[SECOND] - args[FIRST] + width, width));
        if (length > MAX_DUMP_BYTES) {
            error();
            return;
        }
    }
    uint32_t address = *current;
    for (int remaining = length; remaining > 0; remaining -= DUMP_LINE_BYTES) {
        int count = remaining < DUMP_LINE_BYTES ? remaining : DUMP_LINE_BYTES;
        dump_line(address, count, width);
        address += count;
    }
    *current += static_cast<uint32_t>(length);
}

void modify_walk(uint32_t address, int width, char *entry, uint32_t *args) {
    for (;; address += width) {
        put_address(address);
        putxX_peekX(address, width);
        puts(" -> ");
        int length = gets(entry, LINE_SIZE);
        if (entry[0] == '.') {
            return;
        }
        // An answer too long for the buffer is not trusted for a value.
        if (length >= 0 && getvalue(entry, &args[SINGLE], 1) == 1) {
            pokeX(address, args[SINGLE], width);
        }
    }
}

void modify_command(const char *line, char *entry, uint32_t *args, uint32_t *current) {
    int width = command_width(line);
    if (width < 0) {
        return;
    }
    if (scan_start(line, args, current, width) == 2) {
        pokeX(*current, args[SECOND], width);
        return;
    }
    modify_walk(*current, width, entry, args);
}

// Port input reads one unit and shows it; port output writes one and shows
// the address and the value as typed.
void port_command(const char *line, uint32_t *args, bool output) {
    int width = command_width(line);
    if (width < 0) {
        return;
    }
    // Input scans its one number into the third word, output its two into
    // the first two.
    uint32_t *numbers = output ? args : &args[SINGLE];
    int wanted = output ? 2 : 1;
    if (getvalue(&line[2], numbers, wanted) != wanted) {
        error();
        return;
    }
    uint32_t address = align_val(numbers[0], width);
    puts("Port ");
    putxval(address, 8);
    if (output) {
        puts(" <- ");
        // The echo shows the number as typed, the write takes its low bits.
        putxval(args[SECOND], width * 2);
        pokeX(address, args[SECOND], width);
    } else {
        puts(" -> ");
        putxX_peekX(address, width);
    }
    putc('\n');
}

void go_command(const char *line, uint32_t *args) {
    int found = getvalue(&line[1], args, 2);
    if (found == 0) {
        error();
        return;
    }
    if (found == 1) {
        args[SECOND] = 0;
    }
    mmio_call(args[FIRST], args[SECOND]);
}

}  // namespace

extern "C" int monitor_main() {
    char line[LINE_SIZE];
    char entry[LINE_SIZE];
    uint32_t args[3];
    uint32_t current = 0;
    for (;;) {
        puts(PROMPT);
        if (gets(line, LINE_SIZE) < 0) {
            // A cut-off command could do something other than what was typed.
            error();
            continue;
        }
        switch (line[0] | LOWER_CASE) {
        case 'd': dump_command(line, args, &current); break;
        case 'm': modify_command(line, entry, args, &current); break;
        case 'i': port_command(line, args, false); break;
        case 'o': port_command(line, args, true); break;
        case 'g': go_command(line, args); break;
        case 'q': return 0;
        default: error(); break;
        }
    }
}
