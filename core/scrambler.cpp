/*
 * Turns text into letter pairs and back, and applies this to the marked passages of a script in
 * place. One walker finds the passages and hands their offsets to a visitor, which may rewrite the
 * script and says where the search resumes. The tag tells stored passages from plain ones, so
 * scrambling a script twice changes nothing more.
 */
#include "core/scrambler.h"

namespace {

// The bound of 16 leaves out the array's closing NUL, so a NUL byte gives -1 like any other
// stranger, lower-case letters included.
int LetterValue(char c) {
    for (int i = 0; i < 16; ++i) {
        if (kScrambleAlphabet[i] == c) return i;
    }
    return -1;
}

bool IsTagged(std::string_view passage) { return passage.substr(0, kSecretTag.size()) == kSecretTag; }

// Calls visit(open, begin, end) for each marked passage: open is where its
// opening marker stands, [begin, end) its text. visit returns where the next
// search starts.
template <typename Visit>
void WalkPassages(std::string& script, Visit visit) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = script.find(kSecretOpen, pos);
        if (open == std::string::npos) return;
        const std::size_t begin = open + kSecretOpen.size();
        const std::size_t end = script.find(kSecretClose, begin);
        if (end == std::string::npos) return;
        // Only offsets are kept across the call, since visit may resize the script and move its
        // buffer.
        pos = visit(open, begin, end);
    }
}

}  // namespace

// Its own inverse, so both directions use it.
unsigned char ReverseBits(unsigned char b) {
    unsigned char r = 0;
    for (int i = 0; i < 8; ++i) {
        r = static_cast<unsigned char>((r << 1) | ((b >> i) & 1));
    }
    return r;
}

std::string ScrambleText(std::string_view plain) {
    std::string out;
    if (plain.size() > kScrambleMaxPlain) return out;
    out.reserve(plain.size() * 2);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // The position is added so that equal bytes differ: "AA" gives 0x82 ^ 0xA7 = 0x25, then
        // 0x83 ^ 0xA7 = 0x24, hence "XCXM".
        const unsigned v = ((ReverseBits(static_cast<unsigned char>(plain[i])) + i) & 0xFFu) ^ kScrambleMask;
        out += kScrambleAlphabet[v >> 4];
        out += kScrambleAlphabet[v & 0x0F];
    }
    return out;
}

std::string UnscrambleText(std::string_view letters) {
    std::string out;
    if (letters.size() > kUnscrambleMaxLetters) return out;
    for (std::size_t i = 0; 2 * i + 1 < letters.size(); ++i) {
        const int hi = LetterValue(letters[2 * i]);
        const int lo = LetterValue(letters[2 * i + 1]);
        if (hi < 0 || lo < 0) break;
        const unsigned v = static_cast<unsigned>(hi << 4 | lo);
        // Undoes the steps in reverse order. The subtraction may wrap below zero; the mask brings
        // it back modulo 256.
        out += static_cast<char>(ReverseBits(static_cast<unsigned char>(((v ^ kScrambleMask) - i) & 0xFFu)));
    }
    return out;
}

void ScrambleMarkedSegments(std::string& script) {
    WalkPassages(script, [&](std::size_t, std::size_t begin, std::size_t end) {
        const std::string_view passage(script.data() + begin, end - begin);
        if (!IsTagged(passage)) {
            std::string stored(kSecretTag);
            stored += ScrambleText(passage);
            script.replace(begin, end - begin, stored);
        }
        return begin;
    });
}

void UnscrambleMarkedSegments(std::string& script, std::vector<std::string>& secrets) {
    WalkPassages(script, [&](std::size_t open, std::size_t begin, std::size_t end) {
        const std::string_view passage(script.data() + begin, end - begin);
        if (!IsTagged(passage)) return begin;
        std::string plain = UnscrambleText(passage.substr(kSecretTag.size()));
        // passage views the script, so it must be decoded before this replacement.
        script.replace(open, end + kSecretClose.size() - open, plain);
        secrets.push_back(std::move(plain));
        // The markers are gone, so resuming at begin could skip into a passage that follows a
        // short secret.
        return open;
    });
}

bool MarkedSegmentsFit(std::string_view script) {
    std::string copy(script);
    bool fits = true;
    WalkPassages(copy, [&](std::size_t, std::size_t begin, std::size_t end) {
        const std::string_view passage(copy.data() + begin, end - begin);
        if (!IsTagged(passage) && passage.size() > kScrambleMaxPlain) fits = false;
        return begin;
    });
    return fits;
}
