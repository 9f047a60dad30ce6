// The one card slot of the reader as PC/SC sees it: whichever card activation selects in the
// field, its ATR, and the commands a PC/SC client sends to it, carried out through the TALVEX
// exports. Not thread-safe: the handler serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "atr.hpp"

namespace talvex_pcsc {

enum class Outcome {
    Ok,
    NoCard,      // no card answered, or not the card the session was opened with
    LinkFailed,  // the exchange with the reader failed (the library's result 0xFF)
};

struct CardIdentity {
    Bytes uid;  // 4, 7 or 10 bytes, in the order they travel
    std::uint8_t sak = 0;
    CardKind kind = CardKind::Unknown;
    Bytes ats;  // ISO/IEC 14443-4 cards, once powered
};

class Slot {
public:
    // Keys loaded with LOAD KEYS live in the reader's key store, one slot per key number.
    static constexpr std::uint8_t key_numbers = 40;

    // Probes the field. A card that stays in the field keeps its session (authentication
    // included); a different card reports NoCard once, so that PC/SC sees a removal before the
    // new card. A failed link is reset for the next probe.
    Outcome presence();

    // Cold start: field off and on, activation, and RATS for an ISO/IEC 14443-4 card.
    Outcome power_up();
    void power_down();
    bool powered() const noexcept { return powered_; }
    const Bytes& atr() const noexcept { return atr_; }
    const std::optional<CardIdentity>& card() const noexcept { return card_; }

    // One command APDU of a client: pseudo-APDUs (class FF) are carried out here, anything else
    // goes to an ISO/IEC 14443-4 card. The response ends with its status word.
    Outcome transmit(std::span<const std::uint8_t> command, Bytes& response);

    // Forgets the card, as after a removal.
    void forget() noexcept;

private:
    struct Authentication {
        std::uint8_t mode;  // the reader's key mode: 0x00 key A, 0x04 key B
        std::uint8_t key_number;
        std::uint8_t block;
    };

    Outcome probe();
    Outcome activate(CardIdentity& found);
    Outcome reactivate_session();
    Outcome probe_protocol_card();

    // The pseudo-APDUs, each answering with a status word (and data before it).
    Outcome get_data(std::uint8_t p1, std::uint8_t p2, std::optional<std::size_t> ne, Bytes& response);
    Outcome load_keys(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> key, Bytes& response);
    Outcome authenticate(std::uint16_t block, std::uint8_t key_type, std::uint8_t key_number, Bytes& response);
    Outcome read_binary(std::uint16_t address, std::optional<std::size_t> ne, Bytes& response);
    Outcome update_binary(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response);
    Outcome value_operation(std::span<const std::uint8_t> data, Bytes& response);
    Outcome pass_through(std::span<const std::uint8_t> command, Bytes& response);

    std::optional<CardIdentity> card_;
    std::optional<Authentication> authentication_;
    Bytes atr_;
    bool powered_ = false;
};

}  // namespace talvex_pcsc
