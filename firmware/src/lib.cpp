#include "lib.h"

#include "serial.h"

namespace {

constexpr int LINE_END = '\n';
constexpr int CARRIAGE_RETURN = '\r';
constexpr int MAX_HEX_DIGITS = 8;
constexpr int LONGEST_TEXT = 0x7FFFFFFF;  // further than any text on this chip reaches

int compare_bytes(unsigned char first, unsigned char second) {
    return first > second ? 1 : -1;
}

[[gnu::noinline]] int put_line_end() {
    serial_send_byte(SERIAL_CONSOLE, CARRIAGE_RETURN);
    return serial_send_byte(SERIAL_CONSOLE, LINE_END);
}

}  // namespace

extern "C" {

void *memset(void *buffer, int fill, int length) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    for (int i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>(fill);
    }
    return buffer;
}

void *memcpy(void *destination, const void *source, int length) {
    auto *to = static_cast<unsigned char *>(destination);
    const auto *from = static_cast<const unsigned char *>(source);
    for (int i = 0; i < length; ++i) {
        to[i] = from[i];
    }
    return destination;
}

int memcmp(const void *first, const void *second, int length) {
    const auto *a = static_cast<const unsigned char *>(first);
    const auto *b = static_cast<const unsigned char *>(second);
    for (int i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return compare_bytes(a[i], b[i]);
        }
    }
    return 0;
}

int strlen(const char *text) {
    int length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

char *strcpy(char *destination, const char *source) {
    int i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++] != '\0');
    return destination;
}

int strncmp(const char *first, const char *second, int length) {
    const auto *a = reinterpret_cast<const unsigned char *>(first);
    const auto *b = reinterpret_cast<const unsigned char *>(second);
    for (int i = 0;; ++i) {
        if ((a[i] == '\0' && b[i] == '\0') || i >= length) {
            return 0;
        }
        if (a[i] != b[i]) {
            // A text that ends first holds the smaller byte, its NUL.
            return compare_bytes(a[i], b[i]);
        }
    }
}

int strcmp(const char *first, const char *second) {
    return strncmp(first, second, LONGEST_TEXT);
}

int putc(int ch) {
    if (ch == LINE_END) {
        return put_line_end();
    }
    return serial_send_byte(SERIAL_CONSOLE, ch);
}

int getc() {
    int ch = serial_recv_byte(SERIAL_CONSOLE);
    if (ch == CARRIAGE_RETURN) {
        ch = LINE_END;
    }
    putc(ch);
    return ch;
}

int puts(const char *text) {
    while (*text != '\0') {
        putc(static_cast<unsigned char>(*text++));
    }
    return 0;
}

int gets(char *buffer, int size) {
    int stored = 0;
    bool overflow = false;
    for (;;) {
        int ch = getc();
        if (ch == LINE_END || ch == '\0') {
            break;
        }
        if (stored < size - 1) {
            buffer[stored++] = static_cast<char>(ch);
        } else {
            // Keep reading to the line end so that the tail of an over-long
            // line never turns into a line of its own.
            overflow = true;
        }
    }
    buffer[stored] = '\0';
    return overflow ? -1 : stored;
}

// Optimised for speed, not size: at -Os the compiler makes room for the
// digits by pushing four scratch registers, four stores for every number of
// every dump line.
__attribute__((optimize("O2"))) int putxval(uint32_t value, int column) {
    char digits[MAX_HEX_DIGITS + 1];
    char *first = &digits[MAX_HEX_DIGITS];
    *first = '\0';
    // Out-of-range columns are clamped so nothing lands outside digits[].
    if (column > MAX_HEX_DIGITS) {
        column = MAX_HEX_DIGITS;
    } else if (column < 0) {
        column = 0;
    }
    if (value == 0 && column == 0) {
        column = 1;
    }
    while (value != 0 || column != 0) {
        *--first = "0123456789abcdef"[value & 0xF];
        value >>= 4;
        if (column != 0) {
            --column;
        }
    }
    return puts(first);
}

}  // extern "C"
