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
    received_size_ = 0;
    stale_possible_ = true;
    if (fd_ < 0) note_device_unreachable();
    return fd_ >= 0;
}

std::int32_t StreamLink::reset() {
    std::string error;
    return open(error) ? 0 : -1;
}

void StreamLink::close_now() {
    if (fd_ >= 0) close_device(fd_);
    fd_ = -1;
}

std::int32_t StreamLink::lose_device() {
    close_now();
    return -1;
}

std::int32_t StreamLink::write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) {
    if (fd_ < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // A reply that arrived after its read gave up must not be taken for the answer to this frame.
    received_size_ = 0;
    if (stale_possible_) {
        if (!discard_input(fd_)) return lose_device();
        stale_possible_ = false;
    }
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
    std::size_t frame = whole_frame();
    while (frame == 0) {
        const auto got = read_until(fd_, std::span(received_).subspan(received_size_), deadline);
        if (got > 0) {
            received_size_ += static_cast<std::size_t>(got);
            frame = whole_frame();
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && would_block(errno)) {
            // A frame cut short is left behind; the next write discards it and its rest.
            stale_possible_ = true;
            return -1;
        } else {
            return lose_device();  // end of stream: unplugged, hung up or closed by the peer
        }
    }
    return deliver(frame, buffer);
}

std::size_t StreamLink::whole_frame() const noexcept {
    if (received_size_ < frame_header_size) return 0;
    const std::size_t size = frame_size(received_[2]);
    return received_size_ >= size ? size : 0;
}

std::int32_t StreamLink::deliver(std::size_t frame, std::span<std::uint8_t> buffer) {
    std::uint8_t folded = 0;
    for (std::size_t i = 0; i + 1 < frame; ++i) folded ^= received_[i];
    const bool check_holds = static_cast<std::uint8_t>(~folded) == received_[frame - 1];
    const auto stored = std::min(frame, buffer.size());
    std::copy_n(received_.begin(), stored, buffer.begin());
    std::copy(received_.begin() + static_cast<std::ptrdiff_t>(frame),
              received_.begin() + static_cast<std::ptrdiff_t>(received_size_), received_.begin());
    received_size_ -= frame;
    // Bytes behind the reply, or a reply damaged on the way, say that the stream may hold more
    // that answers nothing.
    if (received_size_ > 0 || !check_holds) stale_possible_ = true;
    return static_cast<std::int32_t>(stored);
}

long StreamLink::send_some(int fd, std::span<const std::uint8_t> bytes) {
    return ::write(fd, bytes.data(), bytes.size());
}

void StreamLink::close_device(int fd) { ::close(fd); }

}  // namespace pellam
