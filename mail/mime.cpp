#include "mail/mime.h"

#include <cstdio>
#include <sys/stat.h>

#include "mail/base64.h"

namespace SMailer {

namespace {

// Name and extension of a path; drive and directories dropped (either slash).
std::string LastPathComponent(const std::string& path)
{
    std::string rest = path;
    if (rest.size() >= 2 && rest[1] == ':') rest.erase(0, 2);
    size_t slash = rest.find_last_of("/\\");
    return slash == std::string::npos ? rest : rest.substr(slash + 1);
}

} // namespace

AppOctStrmContent::AppOctStrmContent(std::string filePath)
    : MimeContent(std::string()), filePath_(std::move(filePath)),
      fileName_(LastPathComponent(filePath_))
{
}

const std::string& AppOctStrmContent::Content()
{
    std::string bytes; // stays empty when the file cannot be read now
    ReadFileContent(filePath_, bytes);
    content_ = Base64Encode(std::move(bytes));
    return content_;
}

bool ReadFileContent(const std::string& filePath, std::string& content)
{
    FILE* f = std::fopen(filePath.c_str(), "rb");
    if (!f) return false;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f); // a directory is not a file to attach
        return false;
    }
    std::string bytes;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long length = std::ftell(f);
        std::rewind(f);
        if (length > 0) {
            bytes.resize(size_t(length));
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
        }
    }
    std::fclose(f);
    content = std::move(bytes);
    return true;
}

} // namespace SMailer
