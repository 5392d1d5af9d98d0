// Reversible scrambling of stored passwords and of the marked secret
// passages of router scripts. It keeps a stored value from a casual reader's
// eye; it is no cipher.
//
// A plain byte becomes two upper-case letters. Settings files written with
// other constants cannot be read back, so these values never change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr unsigned char kScrambleMask = 0xA7;
// Letters for the hexadecimal digits 0-9, A-F, in that order.
constexpr char kScrambleAlphabet[] = "HJXRMCTKWBZPNFLD";

// Longest plain text ScrambleText takes; longer texts scramble to "".
// Callers keep passwords and secret passages within it.
constexpr std::size_t kScrambleMaxPlain = 127;
// Longest scrambled text UnscrambleText takes; longer texts give "".
constexpr std::size_t kUnscrambleMaxLetters = 511;

// Secret passages as the operator writes them: "<<####secret####>>"; as
// stored: "<<####!ENCRIPT!:LETTERS####>>".
constexpr std::string_view kSecretOpen = "<<####";
constexpr std::string_view kSecretClose = "####>>";
constexpr std::string_view kSecretTag = "!ENCRIPT!:";

// The byte with its bit order reversed.
unsigned char ReverseBits(unsigned char b);

std::string ScrambleText(std::string_view plain);

// Pairs of letters back to bytes; a last unpaired letter is ignored and the
// first pair outside the alphabet ends the result.
std::string UnscrambleText(std::string_view letters);

// Scrambles and tags, in place, every marked passage not tagged yet.
void ScrambleMarkedSegments(std::string& script);

// Replaces every tagged passage, markers included, by its plain text and
// appends that text to secrets (in script order, duplicates kept). Untagged
// passages stay as they are.
void UnscrambleMarkedSegments(std::string& script, std::vector<std::string>& secrets);

// False when ScrambleMarkedSegments would lose a passage because it is longer
// than kScrambleMaxPlain; editors refuse such scripts.
bool MarkedSegmentsFit(std::string_view script);
