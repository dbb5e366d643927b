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

// Prints the unit at address, or for a negative width a blank as wide.
void putxX_peekX(uint32_t address, int width) {
    switch (width) {
    case 1: putxval(peek8(address), 2); break;
    case 2: putxval(peek16(address), 4); break;
    case 4: putxval(peek32(address), 8); break;
    case -1: puts("  "); break;
    case -2: puts("  "); puts("  "); break;
    case -4: puts("    "); puts("  "); puts("  "); break;
    default: break;
    }
}

// --- command grammar ----------------------------------------------------------

int getbitwidth(int ch) {
    switch (ch) {
    case 'b': case 'B': return 1;
    case 'h': case 'H': return 2;
    case 'w': case 'W': return 4;
    default: return NO_WIDTH;
    }
}

int hex_digit(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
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

// --- commands -------------------------------------------------------------------

int printable(uint32_t byte) {
    return byte >= 0x20 && byte <= 0x7E ? static_cast<int>(byte) : '.';
}

void dump_line(uint32_t address, int count, int width) {
    putxval(address, 8);
    puts(": ");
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

void dump_command(const char *line, uint32_t *args, uint32_t *current) {
    int width = getbitwidth(line[1]);
    if (width < 0) {
        error();
        return;
    }
    int found = getvalue(&line[2], args, 2);
    if (found >= 1) {
        *current = args[FIRST];
    }
    *current = align_val(*current, width);
    int length = DEFAULT_DUMP_BYTES;
    if (found == 2) {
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
        putxval(address, 8);
        puts(": ");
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
    int width = getbitwidth(line[1]);
    if (width < 0) {
        error();
        return;
    }
    int found = getvalue(&line[2], args, 2);
    if (found >= 1) {
        *current = args[FIRST];
    }
    *current = align_val(*current, width);
    if (found == 2) {
        pokeX(*current, args[SECOND], width);
        return;
    }
    modify_walk(*current, width, entry, args);
}

void port_input_command(const char *line, uint32_t *args) {
    int width = getbitwidth(line[1]);
    if (width < 0 || getvalue(&line[2], &args[SINGLE], 1) != 1) {
        error();
        return;
    }
    uint32_t address = align_val(args[SINGLE], width);
    puts("Port ");
    putxval(address, 8);
    puts(" -> ");
    putxX_peekX(address, width);
    putc('\n');
}

void port_output_command(const char *line, uint32_t *args) {
    int width = getbitwidth(line[1]);
    if (width < 0 || getvalue(&line[2], args, 2) != 2) {
        error();
        return;
    }
    uint32_t address = align_val(args[FIRST], width);
    puts("Port ");
    putxval(address, 8);
    puts(" <- ");
    // The echo shows the number as typed, the write takes its low bits.
    putxval(args[SECOND], width * 2);
    pokeX(address, args[SECOND], width);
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
        switch (line[0]) {
        case 'd': case 'D': dump_command(line, args, &current); break;
        case 'm': case 'M': modify_command(line, entry, args, &current); break;
        case 'i': case 'I': port_input_command(line, args); break;
        case 'o': case 'O': port_output_command(line, args); break;
        case 'g': case 'G': go_command(line, args); break;
        case 'q': case 'Q': return 0;
        default: error(); break;
        }
    }
}
