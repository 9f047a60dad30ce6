// What the emulated reader answers: a status byte and the reply data.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>

#include <talvex.h>

namespace emulator {

// The statuses of talvex.h, which every reader of the protocol answers with.
enum class Status : std::uint8_t {
    Ok = TALVEX_OK,
    NoCard = TALVEX_STATUS_NO_CARD,
    AuthFailed = TALVEX_STATUS_AUTH_FAILED,
    ValueFormat = TALVEX_STATUS_VALUE_FORMAT,
    NotSupported = TALVEX_STATUS_NOT_SUPPORTED,
    BadArgument = TALVEX_STATUS_BAD_ARGUMENT,
    CompareFailed = TALVEX_STATUS_COMPARE_FAILED,
    AccessDenied = TALVEX_STATUS_ACCESS_DENIED,
    CardRefused = TALVEX_STATUS_CARD_REFUSED,
    NotStored = TALVEX_STATUS_NOT_STORED,
};

// The data of one reply, held in place: a reply frame carries at most 60 data bytes, so a reply
// never needs the heap and a frame costs no allocation. Bytes beyond the capacity are dropped;
// no command of the reader produces them.
class ReplyData {
  public:
    static constexpr std::size_t capacity = 60;
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    constexpr ReplyData() noexcept = default;
    constexpr ReplyData(std::initializer_list<std::uint8_t> bytes) noexcept { assign(bytes.begin(), bytes.end()); }
    template <std::input_iterator It>
    constexpr ReplyData(It first, It last) noexcept {
        assign(first, last);
    }

    template <std::input_iterator It>
    constexpr void assign(It first, It last) noexcept {
        if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1) {
            // Bytes in one piece (a block of memory, a response): copied at once, not one by one,
            // as every read's reply is.
            size_ = std::min(static_cast<std::size_t>(last - first), capacity);
            std::copy_n(first, size_, bytes_.begin());
        } else {
            size_ = 0;
            for (; first != last && size_ < capacity; ++first) bytes_[size_++] = static_cast<std::uint8_t>(*first);
        }
    }
    constexpr void push_back(std::uint8_t b) noexcept {
        if (size_ < capacity) bytes_[size_++] = b;
    }
    constexpr void append(std::span<const std::uint8_t> more) noexcept {
        for (const auto b : more) push_back(b);
    }
    constexpr void clear() noexcept { size_ = 0; }

    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr std::uint8_t* data() noexcept { return bytes_.data(); }
    constexpr const std::uint8_t* data() const noexcept { return bytes_.data(); }
    constexpr iterator begin() noexcept { return bytes_.data(); }
    constexpr iterator end() noexcept { return bytes_.data() + size_; }
    constexpr const_iterator begin() const noexcept { return bytes_.data(); }
    constexpr const_iterator end() const noexcept { return bytes_.data() + size_; }
    constexpr std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    constexpr std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    constexpr operator std::span<const std::uint8_t>() const noexcept { return {bytes_.data(), size_}; }

    friend constexpr bool operator==(const ReplyData& a, const ReplyData& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    std::array<std::uint8_t, capacity> bytes_{};
    std::size_t size_ = 0;
};

struct Reply {
    Status status = Status::Ok;
    ReplyData data;

    static Reply ok(const ReplyData& bytes = {}) noexcept { return {Status::Ok, bytes}; }
    static Reply fail(Status s) noexcept { return {s, {}}; }
};

}  // namespace emulator
