// The frames each exchange puts on the air between the reader and the card, as a sniffer shows
// them once it knows the keys: what the reader sends for a command, what the card answers, and
// when, from the timing model. The emulator itself never needs them; they are for captures.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <capture/air.hpp>

#include "emulator/timing.hpp"

namespace emulator {

class Card;

// Told of the frames of every exchange that reached the air, in order.
using AirObserver = std::function<void(std::span<const capture::AirFrame>)>;

class AirModel {
  public:
    // The frames of one exchange whose air part starts at start_us; `card` is the card the
    // reader had selected (or in the protocol) when the command came. Key bytes are masked.
    void frames_of(const ExchangeFacts& facts, const Card* card, double start_us, std::vector<capture::AirFrame>& out);

  private:
    std::uint32_t next_nonce() noexcept;

    std::uint32_t nonce_ = 0x2545F491;
};

}  // namespace emulator
