// The C library's headers make read, write and poll inline checking wrappers when sources are
// fortified; these definitions must be plain functions, visible to the dynamic linker, that take
// the library's place.
#undef _FORTIFY_SOURCE

#include "syscall_counter.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>

namespace {

thread_local syscall_counter::Counts* t_counts = nullptr;

void count(long syscall_counter::Counts::*which) {
    if (t_counts) ++(t_counts->*which);
}

}  // namespace

namespace syscall_counter {

Counting::Counting() noexcept { t_counts = &counts_; }
Counting::~Counting() { t_counts = nullptr; }

}  // namespace syscall_counter

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
    ::count(&syscall_counter::Counts::reads);
    return ::syscall(SYS_read, fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count) {
    ::count(&syscall_counter::Counts::writes);
    return ::syscall(SYS_write, fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* buffer, size_t count, int flags) {
    ::count(&syscall_counter::Counts::writes);
    return ::syscall(SYS_sendto, fd, buffer, count, flags, nullptr, 0);
}

__attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t count, int flags) {
    ::count(&syscall_counter::Counts::reads);
    return ::syscall(SYS_recvfrom, fd, buffer, count, flags, nullptr, nullptr);
}

__attribute__((visibility("default"))) int poll(struct pollfd* entries, nfds_t n, int timeout_ms) {
    ::count(&syscall_counter::Counts::polls);
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return static_cast<int>(::syscall(SYS_ppoll, entries, n, timeout_ms < 0 ? nullptr : &limit, nullptr, 0));
}

__attribute__((visibility("default"))) int tcflush(int fd, int queue) {
    ::count(&syscall_counter::Counts::flushes);
    return static_cast<int>(::syscall(SYS_ioctl, fd, TCFLSH, queue));
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    ::count(&syscall_counter::Counts::controls);
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

}  // extern "C"
