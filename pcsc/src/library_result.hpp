// The library's result byte as the slot reads it.
#pragma once

#include <cstdint>

#include "slot.hpp"

namespace talvex_pcsc {

// Three failed attempts, or a call the library refused before sending anything.
constexpr std::uint8_t library_failed = 0xFF;
// The reader's own status when no card took the command.
constexpr std::uint8_t reader_no_card = 0x01;

// Activation reads every reader status other than success as "no card answered".
constexpr Outcome outcome_of(std::uint8_t result) noexcept {
    return result == 0 ? Outcome::Ok : result == library_failed ? Outcome::LinkFailed : Outcome::NoCard;
}

}  // namespace talvex_pcsc
