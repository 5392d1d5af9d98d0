#pragma once
// A log file kept open for appending, so that a line needs no new descriptor
// when the process has none to spare.
//
// Before each write the path is looked at again (stat takes no descriptor):
// once it no longer names the file held (moved or removed by an operator, or,
// for a relative path, the current folder changed) the file is opened anew.
// Where that fails, the line goes to the file held, wherever it now is, and
// the next line tries again. Only a regular file is written: a FIFO, device
// or folder at the path counts as a failed open, and the open never waits.
// At the descriptor limit one reserve descriptor, and failing that the file
// held, is given up for the file the path names.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

class CAppendFile {
public:
    // Takes the reserve at once: make the object before descriptors run short.
    // The file itself is opened (created with `mode`) at the first line.
    CAppendFile(std::string path, mode_t mode);
    ~CAppendFile();
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Writes data whole at the end of the file; lines of concurrent callers
    // never interleave. False when no file took it.
    bool Append(std::string_view data);

private:
    bool HoldsPath() const;
    int OpenPath();

    std::mutex m_Lock;  // innermost
    const std::string m_Path;
    const mode_t m_Mode;
    int m_File = -1;
    int m_Reserve = -1;
};
