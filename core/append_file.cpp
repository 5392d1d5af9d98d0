#include "core/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// O_NONBLOCK: opening a FIFO for writing otherwise waits for a reader, under
// the lock every logging thread needs. A regular file ignores the flag.
constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;

int TakeReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Only a regular file takes lines: a FIFO, device or folder at the path is a
// failed open. The stat spares a device the open itself; the fstat catches a
// path replaced in between.
int OpenRegular(const std::string& path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path.c_str(), kFlags, mode);
    if (fd < 0) return fd;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

}  // namespace

CAppendFile::CAppendFile(std::string path, mode_t mode) : m_Path(std::move(path)), m_Mode(mode) {
    m_Reserve = TakeReserve();
}

CAppendFile::~CAppendFile() {
    if (m_File >= 0) close(m_File);
    if (m_Reserve >= 0) close(m_Reserve);
}

bool CAppendFile::HoldsPath() const {
    struct stat named, held;
    return stat(m_Path.c_str(), &named) == 0 && fstat(m_File, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// At the descriptor limit the reserve is given up for the file, and failing
// that the file held, which the path no longer names: its descriptor is the
// one the new file can have.
int CAppendFile::OpenPath() {
    int fd = OpenRegular(m_Path, m_Mode);
    if (fd >= 0 || !OutOfDescriptors(errno)) return fd;
    if (m_Reserve >= 0) {
        close(m_Reserve);
        m_Reserve = -1;
        fd = OpenRegular(m_Path, m_Mode);
        if (fd >= 0 || !OutOfDescriptors(errno)) return fd;
    }
    if (m_File >= 0) {
        // Only another thread taking the freed descriptor in between loses this line.
        close(m_File);
        m_File = -1;
        fd = OpenRegular(m_Path, m_Mode);
    }
    return fd;
}

bool CAppendFile::Append(std::string_view data) {
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_File < 0 || !HoldsPath()) {
        const int fd = OpenPath();
        if (fd >= 0) {
            if (m_File >= 0) close(m_File);
            m_File = fd;
        }
    }
    bool written = false;
    if (m_File >= 0) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(m_File, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        written = done == data.size();
    }
    // After the line, so that it never takes the descriptor the file needed.
    if (m_Reserve < 0) m_Reserve = TakeReserve();
    return written;
}
