// Links over a byte stream that the operating system hands out as a file descriptor: a serial
// port or a TCP connection. What they share is how a reply is taken from the stream; what
// differs is only how the descriptor is opened, emptied and written.
#pragma once

#include <array>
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

    // A non-blocking descriptor for the device, or -1 with error filled in.
    virtual int open_device(std::string& error) = 0;
    // Throws away whatever the device has received and nobody has read. False when the device
    // turned out to be gone.
    virtual bool discard_input(int fd);
    virtual long send_some(int fd, std::span<const std::uint8_t> bytes);
    virtual void close_device(int fd);

    // Reads and drops bytes until none are waiting; false when the device is gone.
    static bool drain(int fd);

private:
    // A device that failed under a call is closed, so that every call fails at once until a
    // reset opens it again.
    std::int32_t lose_device();

    int fd_ = -1;
    std::array<std::uint8_t, largest_frame> frame_{};
};

}  // namespace pellam
