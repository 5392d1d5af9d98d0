// Readers for numbers that come from outside: settings values, thresholds,
// device figures, list texts. One strict reader for all of them, so no caller
// ever sees NaN or infinity or depends on the process locale.
//
// Contract of the ReadLeading* functions (the C library's atof / atoi /
// strtoul on a leading decimal number, minus its extras):
//  - leading white space (space, \t, \n, \v, \f, \r) is skipped;
//  - the number is an optional "+" or "-" and decimal digits; the floating
//    readers also take one "." (".5" and "5." are numbers) and a decimal
//    exponent "e" or "E" with optional sign and at least one digit (otherwise
//    the "e" is not part of the number); the integer readers stop at ".";
//  - whatever follows the number is ignored ("60s" reads 60, "12.5Mbps" 12.5);
//  - no number ("", "abc", "-", ".", "nan", "inf") reads 0, and *found (when
//    given) tells whether a number was read. "0x1A" reads 0: no hexadecimal.
//  - out of range: ReadLeadingDouble/Float give +-DBL_MAX / +-FLT_MAX for a
//    magnitude too large and (signed) 0 for one too small; ReadLeadingInt
//    saturates to INT32_MIN / INT32_MAX; ReadLeadingUnsigned works as a 32-bit
//    strtoul: a magnitude above 4294967295 gives 4294967295 whatever the
//    sign, otherwise "-" negates modulo 2^32 ("-1" gives 4294967295, so a
//    negative threshold compared unsigned is never exceeded).
// None of them reads past the terminating NUL; text must not be null.
#pragma once

#include <cstdint>

double ReadLeadingDouble(const char* text, bool* found = nullptr);
float ReadLeadingFloat(const char* text, bool* found = nullptr);
std::int32_t ReadLeadingInt(const char* text, bool* found = nullptr);
std::uint32_t ReadLeadingUnsigned(const char* text, bool* found = nullptr);
// ReadLeadingFloat without the exponent: sign, digits and a fraction only, so
// "1e2" reads 1. The values of hosts.ini and groups.ini are read so.
float ReadLeadingFixedFloat(const char* text, bool* found = nullptr);

// Whole-text unsigned decimal: blanks (IsBlank) around the digits are allowed,
// anything else (inner blanks, sign, point, empty text) gives -1. Digits
// accumulate modulo 2^32 and the result is that value as a signed 32-bit
// number, so "4294967295" also gives -1.
std::int32_t ParseUnsigned(const char* text);
