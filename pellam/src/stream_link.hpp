// Links over a byte stream that the operating system hands out as a file descriptor: a serial
// port or a TCP connection. What they share is how a reply is taken from the stream; what
// differs is only how the descriptor is opened, emptied and written.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "link.hpp"

namespace pellam {

// Bytes a frame occupies on the wire, once its first three bytes (start, code or status,
// length) are known: the length byte counts the data, and the BCC follows the data.
constexpr std::size_t frame_header_size = 3;
constexpr std::size_t frame_size(std::uint8_t length_byte) noexcept { return frame_header_size + length_byte + 1u; }
constexpr std::size_t largest_frame = frame_size(0xFF);

class StreamLink : public Link {
  public:
    ~StreamLink() override;
    StreamLink(const StreamLink&) = delete;
    StreamLink& operator=(const StreamLink&) = delete;

    // Opens the device; false with a sentence in error when it cannot be opened.
    bool open(std::string& error);

    std::int32_t reset() override;
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) override;
    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) override;

  protected:
    StreamLink() = default;

    // A descriptor for the device whose reads wait with a time-out (see read_until), or -1 with
    // error filled in.
    virtual int open_device(std::string& error) = 0;
    // Throws away whatever the device has received and nobody has read, without waiting. False
    // when the device turned out to be gone.
    virtual bool discard_input(int fd) = 0;
    virtual long send_some(int fd, std::span<const std::uint8_t> bytes);
    virtual void close_device(int fd);
    // Closes the device, for the destructor of a driver with a close_device of its own: by the time
    // this class's destructor runs, only the plain close is left.
    void close_now();
    // Reads what has arrived into room, waiting for it until the deadline within the read itself
    // (a blocking descriptor with a read time-out), so that a reply costs one system call where
    // a wait and a read would make two. Returns what read returns: a count, 0 at the end of the
    // stream, or -1 with errno (EAGAIN: the deadline passed with nothing come).
    virtual long read_until(int fd, std::span<std::uint8_t> room, std::chrono::steady_clock::time_point deadline) = 0;

  private:
    // A device that failed under a call is closed, so that every call fails at once until a
    // reset opens it again.
    std::int32_t lose_device();
    // The size of the whole frame at the front of what was received, or 0 while it is not whole.
    std::size_t whole_frame() const noexcept;
    // Hands the frame at the front to the caller and keeps what came after it.
    std::int32_t deliver(std::size_t frame, std::span<std::uint8_t> buffer);

    int fd_ = -1;
    // Bytes read from the device and not yet handed out: a read takes what is there in one go,
    // so that a reply costs one system call, and what follows the reply waits here.
    std::array<std::uint8_t, 2 * largest_frame> received_{};
    std::size_t received_size_ = 0;
    // Whether bytes that answer no command may be on their way: a read gave up, or a reply came
    // with more behind it or with a wrong check byte. Only then does a write look for them at
    // the device, which costs system calls; after a clean exchange there is nothing to drain.
    bool stale_possible_ = true;
};

}  // namespace pellam
