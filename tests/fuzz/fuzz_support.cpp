#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <filesystem>

#include "core/config.h"

namespace fuzz {

namespace {
struct Folder {
    std::string path;
    Folder() {
        // In memory where there is such a folder: every save is flushed to disk.
        char shm[] = "/dev/shm/ostiv-fuzz-XXXXXX";
        char tmp[] = "/tmp/ostiv-fuzz-XXXXXX";
        char* name = mkdtemp(shm);
        if (!name) name = mkdtemp(tmp);
        if (!name) std::abort();
        path = std::string(name) + "/";
        SetModuleDirForTest(path);
        // Boxes about files that cannot be written are no finding.
        InstallFatalErrorBoxHandler([](const char*) { return 1; });
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

const std::string& ProgramDir() {
    static Folder folder;
    return folder.path;
}

}  // namespace fuzz
