#pragma once
#include <string>

// Standard alphabet with "=" padding; the encoding is one unbroken line.
std::string Base64Encode(std::string bytes);
// Lenient: skips every byte outside the alphabet, stops at padding in the
// third or fourth place of a quantum, keeps what a cut-short quantum completes.
std::string Base64Decode(std::string text);
