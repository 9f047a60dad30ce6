// The one card slot of the reader as PC/SC sees it: whichever card activation selects in the
// field, its ATR, and the commands a PC/SC client sends to it, carried out through the client
// library. Not thread-safe: the handler serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <talvex/client.hpp>

#include "atr.hpp"

namespace talvex_pcsc {

enum class Outcome {
    Ok,
    NoCard,      // no card answered, or not the card the session was opened with
    LinkFailed,  // the exchange with the reader failed (the library's result 0xFF)
};

class Slot {
  public:
    // Keys loaded with LOAD KEYS live in the reader's key store, one slot per key number.
    static constexpr std::uint8_t key_numbers = 40;
    // The longest command APDU: a reader frame carries no more data.
    static constexpr std::size_t max_apdu = 60;

    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    // How long a card that left (or was swapped for another) stays reported as gone. pcscd learns
    // of cards only by polling presence, every 400 ms, and its power-up asks for presence first
    // too: a removal reported to that one call alone would never reach the event loop, which would
    // then take the next card for the one it knew. Held for longer than two of its polls, the
    // removal reaches it whichever calls come in between.
    static constexpr std::chrono::milliseconds removal_hold{1000};

    // The reader must outlive the slot. `now` is the clock the removal hold runs on.
    explicit Slot(talvex::Reader& reader, Now now = &Clock::now) : reader_(&reader), now_(now) {}

    // Probes the field. A card that stays in the field keeps its session (authentication
    // included); a card that left, or a different card in its place, reports NoCard for
    // removal_hold, so that PC/SC sees a removal before the new card. A failed link is reset for
    // the next probe.
    Outcome presence();

    // Cold start: field off and on, activation, and RATS for an ISO/IEC 14443-4 card. NoCard
    // while a removal is held, and when another card than the slot's has taken its place (which
    // starts the hold: the new card is reported once PC/SC has heard of the removal).
    Outcome power_up();
    void power_down();
    bool powered() const noexcept { return powered_; }
    const Bytes& atr() const noexcept { return atr_; }
    // The card as activation found it; its ATS once powered, for an ISO/IEC 14443-4 card.
    const std::optional<talvex::CardInfo>& card() const noexcept { return card_; }

    // One command APDU of a client: pseudo-APDUs (class FF) are carried out here, anything else
    // goes to an ISO/IEC 14443-4 card. The response ends with its status word.
    Outcome transmit(std::span<const std::uint8_t> command, Bytes& response);

    // Forgets the card, as after a removal.
    void forget() noexcept;

  private:
    struct Authentication {
        talvex::KeyType type;
        std::uint8_t key_number;
        std::uint8_t block;
    };

    Outcome probe();
    // The card is gone: forgotten, and reported gone for removal_hold from now.
    void removed() noexcept;
    bool removal_held() noexcept;
    Outcome reactivate_session();
    Outcome restore_authentication();
    Outcome probe_protocol_card();
    // The card in the protocol: its session is the block protocol, not a storage card's.
    bool in_protocol() const noexcept { return card_ && card_->kind().iso14443_4; }

    // The pseudo-APDUs, each answering with a status word (and data before it).
    Outcome get_data(std::uint8_t p1, std::uint8_t p2, std::optional<std::size_t> ne, Bytes& response);
    Outcome load_keys(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> key, Bytes& response);
    Outcome authenticate(std::uint16_t block, std::uint8_t key_type, std::uint8_t key_number, Bytes& response);
    Outcome read_binary(std::uint16_t address, std::optional<std::size_t> ne, Bytes& response);
    Outcome update_binary(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response);
    Outcome update_classic(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response);
    Outcome update_pages(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response);
    Outcome value_operation(std::span<const std::uint8_t> data, Bytes& response);
    Outcome pass_through(std::span<const std::uint8_t> command, Bytes& response);

    // A storage command that the reader or the card refused: the status word for it, the session
    // opened again for the next command (a card that refused a command stops answering).
    Outcome refused(const talvex::ReaderError& error, Bytes& response);

    talvex::Reader* reader_;
    Now now_;
    std::optional<Clock::time_point> removed_at_;
    std::optional<talvex::CardInfo> card_;
    std::optional<Authentication> authentication_;
    Bytes atr_;
    bool powered_ = false;
};

}  // namespace talvex_pcsc
