// IPv4 addresses as text, and pickers that take every address or number out
// of a free text (alarm texts, HTML cells). An address is a 32-bit value in
// network byte order (the first dotted part is the first byte in memory);
// 0 means "no address".
#pragma once

#include <cstddef>
#include <cstdint>

// Dotted text to address: four parts separated by ".", each a whole-text
// unsigned number (ParseUnsigned, blanks around it allowed) of which the low
// 8 bits count; text behind a fourth "." is ignored. 0 on any error.
std::uint32_t ParseIPv4(const char* text);

// Address to dotted text, in a buffer of the calling thread that stays valid
// until that thread's next call.
const char* IpToText(std::uint32_t address);

// Every a.b.c.d in text, from left to right; 0.0.0.0, 255.255.255.255 and
// texts that do not parse are skipped. Clears the capacity entries of out,
// stores at most capacity addresses and returns how many were stored (with a
// capacity of 0 or less: how many there are).
int ParseIpList(const char* text, std::uint32_t* out, int capacity);

// The same for decimal numbers ("12", "12.50") and for integers.
int ParseFloatList(const char* text, float* out, int capacity);
int ParseIntList(const char* text, std::int32_t* out, int capacity);

// Text of an HTML cell: skips the leading tags, takes the text up to the next
// "<" or ">", turns "&nbsp;" into blanks, copies at most size - 1 bytes and
// trims blanks. False when nothing can be written (size < 1).
bool ExtractHtmlCellText(const char* html, char* out, int size);

// Rewrites a list text in place, one item per line for display: the
// separator is "/" when the text holds one, else ",", else " "; each
// separator becomes a line feed and two blanks (the blanks behind it are
// dropped), each "-" a tab, and the text starts with two blanks. False, with
// the text unchanged, when the result would not fit in size bytes.
bool FormatListLines(char* text, std::size_t size);
