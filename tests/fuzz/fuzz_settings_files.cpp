// config.ini, hosts.ini and groups.ini: load, save and load again. No input
// may crash the reader, and what a save wrote reads back into the same file.
// One program per file (OSTIV_FUZZ_FILE picks it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/hosts_groups.h"
#include "core/settings.h"
#include "core/stores.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

#if OSTIV_FUZZ_FILE == 1
constexpr const char* kName = "config.ini";
void Load() {
    ResetSettings();  // keys missing from the file keep what the last run left
    LoadConfig(kName);
}
void Save() { SaveConfig(kName); }
#elif OSTIV_FUZZ_FILE == 2
constexpr const char* kName = "hosts.ini";
void Load() { LoadHosts(kName); }
void Save() { SaveHosts(kName); }
#else
constexpr const char* kName = "groups.ini";
void Load() { LoadGroups(kName); }
void Save() { SaveGroups(kName); }
#endif

// A database connection string would load whatever driver it names: no
// key of the input may read as DatabaseDSN.
void DropDatabaseKey(std::string& text) {
    static const char kKey[] = "databasedsn";
    for (size_t i = 0; i + sizeof kKey - 1 <= text.size(); ++i) {
        size_t k = 0;
        while (k < sizeof kKey - 1) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kKey[k]) break;
            ++k;
        }
        if (k == sizeof kKey - 1) text[i + k - 1] = '_';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::ProgramDir() + kName;
    std::string input(reinterpret_cast<const char*>(data), size);
    DropDatabaseKey(input);
    fuzz::WriteFile(path, input.data(), input.size());
    Load();
    Save();
    const std::string first = fuzz::ReadFile(path);
    Load();
    Save();
    const std::string second = fuzz::ReadFile(path);
    if (first != second) {
        std::fprintf(stderr, "written:\n%s\nread back and written again:\n%s\n", first.c_str(), second.c_str());
        FUZZ_CHECK(first == second);
    }
    return 0;
}
