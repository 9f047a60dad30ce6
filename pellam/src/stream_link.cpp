#include "stream_link.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pellam {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the descriptor until the deadline. True when it is ready (or reports an error or a
// hang-up, which the next read or write then meets); false when the deadline has passed.
bool wait_until(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Rounded up, so that the wait never ends before the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read or write that follows reports it
    }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

StreamLink::~StreamLink() {
    if (fd_ >= 0) close_device(fd_);
}

bool StreamLink::open(std::string& error) {
    if (fd_ >= 0) close_device(fd_);
    fd_ = open_device(error);
    return fd_ >= 0;
}

std::int32_t StreamLink::reset() {
    std::string error;
    return open(error) ? 0 : -1;
}

std::int32_t StreamLink::lose_device() {
    if (fd_ >= 0) close_device(fd_);
    fd_ = -1;
    return -1;
}

std::int32_t StreamLink::write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) {
    if (fd_ < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // A reply that arrived after its read gave up must not be taken for the answer to this frame.
    if (!discard_input(fd_)) return lose_device();
    while (!bytes.empty()) {
        const long sent = send_some(fd_, bytes);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && would_block(errno)) {
            if (!wait_until(fd_, POLLOUT, deadline)) return -1;
        } else {
            return lose_device();
        }
    }
    return 0;
}

std::int32_t StreamLink::read(std::span<std::uint8_t> buffer, std::uint32_t timeout) {
    if (fd_ < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    std::size_t have = 0;
    std::size_t need = frame_header_size;
    while (have < need) {
        // Never more than the frame still lacks, so that nothing of a later frame is consumed.
        const auto got = ::read(fd_, frame_.data() + have, need - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            if (have == frame_header_size) need = frame_size(frame_[2]);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && would_block(errno)) {
            // A frame cut short by the time-out is left behind; the next write discards the rest.
            if (!wait_until(fd_, POLLIN, deadline)) return -1;
        } else {
            return lose_device();  // end of stream: unplugged, hung up or closed by the peer
        }
    }
    const auto stored = std::min(have, buffer.size());
    std::copy_n(frame_.begin(), stored, buffer.begin());
    return static_cast<std::int32_t>(stored);
}

bool StreamLink::discard_input(int fd) { return drain(fd); }

long StreamLink::send_some(int fd, std::span<const std::uint8_t> bytes) { return ::write(fd, bytes.data(), bytes.size()); }

void StreamLink::close_device(int fd) { ::close(fd); }

bool StreamLink::drain(int fd) {
    std::array<std::uint8_t, 256> scratch;
    while (true) {
        const auto got = ::read(fd, scratch.data(), scratch.size());
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && would_block(errno);
    }
}

}  // namespace pellam
