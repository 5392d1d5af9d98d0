#include "platform/ui/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// iconv descriptors keep state, so each conversion opens its own; the texts are short.
// An invalid or unmappable unit becomes '?' when replace is set, else fails the call.
bool Convert(const char* to, const char* from, const char* data, size_t length, bool replace, std::string* out) {
    out->clear();
    if (length == 0) return true;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> buffer(length * 4 + 16);
    char* in = const_cast<char*>(data);
    size_t inLeft = length;
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out->append(buffer.data(), buffer.size() - outLeft);
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            if (!replace) { ok = false; break; }
            *out += '?';
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return ok;
}

}  // namespace

QString GbkToQt(const char* text) { return text ? GbkToQt(text, static_cast<int>(std::strlen(text))) : QString(); }

QString GbkToQt(const char* text, int length) {
    if (!text || length <= 0) return QString();
    std::string utf8;
    Convert("UTF-8", "GB18030", text, static_cast<size_t>(length), true, &utf8);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string QtToGbk(const QString& text) {
    // Convert code point by code point so that one unmappable character only costs itself.
    std::string out;
    const std::u32string ucs = text.toStdU32String();
    for (char32_t c : ucs) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        QString one = QString::fromUcs4(&c, 1);
        QByteArray utf8 = one.toUtf8();
        std::string gbk;
        if (!Convert("GB18030", "UTF-8", utf8.constData(), static_cast<size_t>(utf8.size()), false, &gbk) ||
            gbk.size() != 2)
            out += '?';
        else out += gbk;
    }
    return out;
}
