// The frame layer: one place that lays out a command frame, exchanges it with the reader and
// checks the reply before anything reaches a caller's buffer. The command tables in
// src/reader and src/card describe each export as data on top of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvex {

inline constexpr std::size_t kFrameSize = 64;
// Code, length byte and the leading 00 before the data; the BCC after it.
inline constexpr std::size_t kFrameOverhead = 4;
inline constexpr std::size_t kMaxData = kFrameSize - kFrameOverhead;
inline constexpr std::uint32_t kReplyTimeout = 1000;
inline constexpr std::uint32_t kWriteTimeout = 1000;
inline constexpr std::uint8_t kExchangeFailed = 0xFF;
inline constexpr int kAttempts = 3;

std::uint8_t block_check(const std::uint8_t* bytes, std::size_t count) noexcept;

// Transport shared by the mifs_ exports and the command exports.
std::int16_t send_frame(std::uint8_t* frame, std::int16_t length) noexcept;
std::int16_t receive_reply(std::uint8_t* reply, std::int16_t capacity, std::uint32_t timeout) noexcept;
std::int16_t exchange_frames(std::uint8_t* frame, std::int16_t send_length, std::uint8_t* reply,
                             std::int16_t reply_capacity, std::uint32_t timeout) noexcept;

// A command frame being laid out in its fixed buffer. Data that would not fit marks the frame
// as unsendable instead of running past the buffer.
class Frame {
  public:
    explicit Frame(std::uint8_t code) noexcept { bytes_[1] = code; }

    // Most commands are a few single bytes: each goes in place, without a call to copy it.
    Frame& byte(std::uint8_t value) noexcept {
        if (length_ >= kMaxData) {
            overflow_ = true;
            return *this;
        }
        bytes_[3 + length_++] = value;
        bytes_[2] = static_cast<std::uint8_t>(length_);
        return *this;
    }
    Frame& bytes(const std::uint8_t* source, std::size_t count) noexcept { return append(source, count); }
    Frame& zeros(std::size_t count) noexcept;
    Frame& le32(std::uint32_t value) noexcept;
    Frame& reply_timeout(std::uint32_t timeout) noexcept {
        timeout_ = timeout;
        return *this;
    }

    bool sendable() const noexcept { return !overflow_; }
    std::uint8_t* buffer() noexcept { return bytes_.data(); }
    std::int16_t send_length() const noexcept { return static_cast<std::int16_t>(length_ + kFrameOverhead); }
    std::uint32_t timeout() const noexcept { return timeout_; }

  private:
    Frame& append(const std::uint8_t* source, std::size_t count) noexcept;

    std::array<std::uint8_t, kFrameSize> bytes_{};
    std::size_t length_ = 0;
    bool overflow_ = false;
    std::uint32_t timeout_ = kReplyTimeout;
};

// A reply whose BCC has been verified and whose data lies wholly inside the buffer.
class Reply {
  public:
    explicit Reply(const std::array<std::uint8_t, kFrameSize>& bytes) noexcept : bytes_(bytes) {}

    std::uint8_t status() const noexcept { return bytes_[1]; }
    std::uint8_t length() const noexcept { return bytes_[2]; }
    // The data area from reply[3] to the end of the buffer; fixed-position outputs read here
    // whatever the length byte says, as the reader's commands define them.
    const std::uint8_t* data() const noexcept { return bytes_.data() + 3; }
    std::uint8_t at(std::size_t index) const noexcept { return bytes_[3 + index]; }
    std::uint16_t le16() const noexcept { return static_cast<std::uint16_t>(at(0) | at(1) << 8); }
    std::uint32_t le32() const noexcept {
        return static_cast<std::uint32_t>(at(0)) | static_cast<std::uint32_t>(at(1)) << 8 |
               static_cast<std::uint32_t>(at(2)) << 16 | static_cast<std::uint32_t>(at(3)) << 24;
    }

  private:
    const std::array<std::uint8_t, kFrameSize>& bytes_;
};

// memcpy with an empty count still needs valid pointers; callers may pass none for no data.
inline void copy_bytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t count) noexcept {
    if (count) std::memcpy(destination, source, count);
}

// What a command hands back to its caller when the reader reports success. Each output says
// before anything is sent whether the caller's request can be answered within a 64-byte reply,
// and afterwards whether the reply really holds what it promises.
struct NoOutput {
    bool feasible() const noexcept { return true; }
    bool deliver(const Reply&) const noexcept { return true; }
};

// count bytes from the fixed start of the reply data.
struct FixedCopy {
    std::uint8_t* destination;
    std::size_t count;
    bool feasible() const noexcept { return count <= kMaxData; }
    bool deliver(const Reply& reply) const noexcept {
        copy_bytes(destination, reply.data(), count);
        return true;
    }
};

// As many bytes as the reply's length byte says; optionally that count too.
struct LengthCountedCopy {
    std::uint8_t* destination;
    std::uint8_t* count_out = nullptr;
    bool feasible() const noexcept { return true; }
    bool deliver(const Reply& reply) const noexcept {
        copy_bytes(destination, reply.data(), reply.length());
        if (count_out) *count_out = reply.length();
        return true;
    }
};

// Data that starts with its own length, the length byte counting itself (an ATS). A count that
// runs past the bytes that arrived is not an answer.
struct SelfCountedCopy {
    std::uint8_t* destination;
    bool feasible() const noexcept { return true; }
    bool deliver(const Reply& reply) const noexcept {
        const std::size_t count = reply.at(0);
        if (count > reply.length()) return false;
        copy_bytes(destination, reply.data(), count);
        return true;
    }
};

// Anything else: a function of the reply that always succeeds.
template <class Store>
struct Unpack {
    Store store;
    bool feasible() const noexcept { return true; }
    bool deliver(const Reply& reply) const noexcept {
        store(reply);
        return true;
    }
};
template <class Store>
Unpack(Store) -> Unpack<Store>;

inline auto le16_into(std::uint16_t* out) noexcept {
    return Unpack{[out](const Reply& reply) noexcept { *out = reply.le16(); }};
}
inline auto le32_into(std::uint32_t* out) noexcept {
    return Unpack{[out](const Reply& reply) noexcept { *out = reply.le32(); }};
}
inline auto byte_into(std::uint8_t* out) noexcept {
    return Unpack{[out](const Reply& reply) noexcept { *out = reply.at(0); }};
}

// The command pattern: send the frame, wait for a verified reply, and hand back the reader's
// status, filling the outputs only when that status is 0.
template <class Output = NoOutput>
std::uint8_t run(Frame& frame, const Output& output = {}) noexcept {
    if (!frame.sendable() || !output.feasible()) return kExchangeFailed;
    std::array<std::uint8_t, kFrameSize> reply{};
    if (exchange_frames(frame.buffer(), frame.send_length(), reply.data(), static_cast<std::int16_t>(reply.size()),
                        frame.timeout()) != 0)
        return kExchangeFailed;
    const Reply verified{reply};
    if (verified.status() != 0) return verified.status();
    return output.deliver(verified) ? 0 : kExchangeFailed;
}

template <class Output = NoOutput>
std::uint8_t run(Frame&& frame, const Output& output = {}) noexcept {
    return run(frame, output);
}

}  // namespace talvex
