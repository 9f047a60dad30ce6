// Command APDUs in the short form of ISO/IEC 7816-4, and the status words put after responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "atr.hpp"

namespace talvex_pcsc {

struct Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> ne;  // absent in cases 1 and 3; Le 00 stands for 256
};

// None for a command that is not a well-formed short APDU (extended lengths included: the
// reader's frames could not carry them).
std::optional<Apdu> parse_apdu(std::span<const std::uint8_t> command);

inline void append_sw(Bytes& response, std::uint16_t sw) {
    response.push_back(static_cast<std::uint8_t>(sw >> 8));
    response.push_back(static_cast<std::uint8_t>(sw));
}

namespace sw {
constexpr std::uint16_t ok = 0x9000;
constexpr std::uint16_t end_of_data = 0x6282;  // fewer bytes than Le asked for
constexpr std::uint16_t no_information = 0x6300;
constexpr std::uint16_t memory_failure = 0x6581;
constexpr std::uint16_t wrong_length = 0x6700;
constexpr std::uint16_t incompatible = 0x6981;  // with the block's structure (not a value block)
constexpr std::uint16_t security_not_satisfied = 0x6982;
constexpr std::uint16_t reader_key_unsupported = 0x6983;  // LOAD KEYS: also "authentication cannot be done"
constexpr std::uint16_t secured_unsupported = 0x6985;
constexpr std::uint16_t not_allowed = 0x6986;  // also "key type not known" for GENERAL AUTHENTICATE
constexpr std::uint16_t non_volatile_unavailable = 0x6987;
constexpr std::uint16_t key_number_invalid = 0x6988;
constexpr std::uint16_t key_length_wrong = 0x6989;
constexpr std::uint16_t wrong_data = 0x6A80;
constexpr std::uint16_t function_unsupported = 0x6A81;
constexpr std::uint16_t no_such_block = 0x6A82;
constexpr std::uint16_t exact_length = 0x6C00;  // + the number of bytes available
constexpr std::uint16_t class_unsupported = 0x6E00;
constexpr std::uint16_t no_diagnosis = 0x6F00;
}  // namespace sw

}  // namespace talvex_pcsc
