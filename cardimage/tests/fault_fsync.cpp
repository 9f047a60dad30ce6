// A fault-injection seam for the writer's flushes: this definition of fsync takes the C library's
// place in the test executable, and fails the flush of a folder while a test asks it to.
#include "fault_fsync.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cardimage::test {

std::atomic<bool> fail_folder_fsync{false};

}  // namespace cardimage::test

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    struct stat info {};
    if (cardimage::test::fail_folder_fsync && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
