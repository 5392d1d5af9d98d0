#pragma once
// A process with no descriptor to spare, for tests of what still works then.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

// The soft limit lowered to a little above the descriptors in use, and every
// descriptor below it taken; all given back at destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (getrlimit(RLIMIT_NOFILE, &m_Saved) != 0) return;
        int highest = 2;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') highest = std::max(highest, atoi(e->d_name));
            closedir(d);
        }
        rlimit low = m_Saved;
        low.rlim_cur = std::min<rlim_t>(m_Saved.rlim_cur, static_cast<rlim_t>(highest) + 16);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        m_Lowered = true;
        m_Taken.reserve(64);
        const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (source < 0) return;
        m_Taken.push_back(source);
        for (;;) {
            const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                m_Full = errno == EMFILE;
                return;
            }
            m_Taken.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : m_Taken) close(fd);
        if (m_Lowered) setrlimit(RLIMIT_NOFILE, &m_Saved);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool Full() const { return m_Full; }
    // No descriptor has come free meanwhile.
    static bool StillFull() {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == EMFILE;
        close(fd);
        return false;
    }

private:
    rlimit m_Saved{};
    bool m_Lowered = false;
    bool m_Full = false;
    std::vector<int> m_Taken;
};
