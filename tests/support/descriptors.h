// descriptors.h - the process's file descriptors in tests: how many are open,
// and holding all but a few so that the next opens fail.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

// Takes every free descriptor but `spare` under a lowered limit, so that the
// opens after those fail with EMFILE; gives everything back when it goes.
class DescriptorsHeld {
public:
    explicit DescriptorsHeld(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int probe = open("/dev/null", O_RDONLY);
        close(probe);
        struct rlimit low = saved_;
        low.rlim_cur = rlim_t(probe) + 16;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
        for (; spare > 0 && !held_.empty(); spare--) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsHeld() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsHeld(const DescriptorsHeld &) = delete;
    DescriptorsHeld &operator=(const DescriptorsHeld &) = delete;

private:
    struct rlimit saved_;
    std::vector<int> held_;
};

// The descriptors open in this process (the one reading the list included).
inline int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}
