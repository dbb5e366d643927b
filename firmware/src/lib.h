// Console input and output over the serial driver, and the freestanding
// memory and string functions. Nothing here keeps state.
#pragma once

#include <stdint.h>

extern "C" {

// Memory and string functions: plain byte loops. Bytes compare as unsigned
// values and comparisons give exactly -1, 0 or 1.
void *memset(void *buffer, int fill, int length);
void *memcpy(void *destination, const void *source, int length);
int memcmp(const void *first, const void *second, int length);
int strlen(const char *text);
char *strcpy(char *destination, const char *source);
int strcmp(const char *first, const char *second);
int strncmp(const char *first, const char *second, int length);

// One character out; "\n" goes out as CR LF.
int putc(int ch);
// One character in, CR turned into LF, echoed.
int getc();
// Text out, no line end added.
int puts(const char *text);
// One line into buffer, which holds size bytes (at least 1). The line ends
// at CR, LF or NUL and is stored NUL-terminated. Returns the number of
// characters stored, or -1 when the line did not fit: then its first
// size - 1 characters are stored and the rest was read and dropped.
int gets(char *buffer, int size);
// value in lower-case hexadecimal with at least column digits (0 to 8).
int putxval(uint32_t value, int column);

}
