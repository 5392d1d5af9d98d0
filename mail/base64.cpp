/*
 * Turns bytes into base64 text and back. The encoder packs three bytes into 24 bits and cuts these
 * into four characters, padding a short last group; the decoder takes one character at a time and
 * gives out each byte as soon as its bits are there.
 */
#include "mail/base64.h"

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for a byte outside the alphabet, "=" included.
int ValueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string Base64Encode(std::string bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left over gives two characters and two pads: "M" (77) has the values 19 and 16, so
    // "TQ==".
    if (rest == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string Base64Decode(std::string text)
{
    std::string out;
    int quantum[4];
    int place = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            if (place >= 2) break; // padding ends the data
            continue;
        }
        int v = ValueOf(c);
        // Foreign bytes such as line breaks do not advance place, so wrapped text decodes like an
        // unbroken line.
        if (v < 0) continue;
        quantum[place++] = v;
        if (place >= 2) {
            // Each character from the second on completes one more byte.
            if (place == 2) out += char(quantum[0] << 2 | quantum[1] >> 4);
            else if (place == 3) out += char((quantum[1] & 15) << 4 | quantum[2] >> 2);
            else out += char((quantum[2] & 3) << 6 | quantum[3]);
        }
        if (place == 4) place = 0;
    }
    return out;
}
