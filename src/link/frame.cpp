#include "frame.hpp"

#include "pellam.h"

namespace talvex {

std::uint8_t block_check(const std::uint8_t* bytes, std::size_t count) noexcept {
    // Eight bytes at a time, folded to one at the end: XOR does not care in which order the
    // bytes come, and every exchange checks two frames.
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + sizeof wide <= count; i += sizeof wide) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        wide ^= word;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto folded = static_cast<std::uint8_t>(wide);
    for (; i < count; ++i) folded ^= bytes[i];
    return static_cast<std::uint8_t>(~folded);
}

Frame& Frame::append(const std::uint8_t* source, std::size_t count) noexcept {
    if (count > kMaxData - length_ || (count && !source)) {
        overflow_ = true;
        return *this;
    }
    copy_bytes(bytes_.data() + 3 + length_, source, count);
    length_ += count;
    bytes_[2] = static_cast<std::uint8_t>(length_);
    return *this;
}

Frame& Frame::zeros(std::size_t count) noexcept {
    static constexpr std::array<std::uint8_t, kMaxData> kZeros{};
    return append(kZeros.data(), count);
}

Frame& Frame::le32(std::uint32_t value) noexcept {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 24)};
    return append(bytes.data(), bytes.size());
}

std::int16_t send_frame(std::uint8_t* frame, std::int16_t length) noexcept {
    // Only the low 16 bits of the link's answer carry meaning.
    return static_cast<std::int16_t>(link_write(frame, length, kWriteTimeout));
}

std::int16_t receive_reply(std::uint8_t* reply, std::int16_t capacity, std::uint32_t timeout) noexcept {
    if (!reply) return -1;
    // A short read must never be completed by an earlier reply or by stale stack contents.
    if (capacity > 0) std::memset(reply, 0, static_cast<std::size_t>(capacity));
    // The link gets the capacity as it was given, however small: what it makes of it is its own.
    if (link_read(reply, capacity, timeout) == -1) return -1;
    if (capacity < static_cast<std::int16_t>(kFrameOverhead)) return -1;
    const auto room = static_cast<std::size_t>(capacity);
    const std::size_t check_at = 3 + std::size_t{reply[2]};
    if (check_at >= room) return -1;
    return block_check(reply, check_at) == reply[check_at] ? 0 : -1;
}

std::int16_t exchange_frames(std::uint8_t* frame, std::int16_t send_length, std::uint8_t* reply,
                             std::int16_t reply_capacity, std::uint32_t timeout) noexcept {
    if (!frame) return -1;
    const std::size_t check_at = 3 + std::size_t{frame[2]};
    frame[check_at] = block_check(frame, check_at);
    // Every attempt resends the identical bytes at once; the reader sees a repeat, not a new command.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (send_frame(frame, send_length) != 0) continue;
        if (receive_reply(reply, reply_capacity, timeout) == 0) return 0;
    }
    return -1;
}

}  // namespace talvex
