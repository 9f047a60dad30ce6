// The reader: the link to it, its own commands, and the activation of cards in its field.
//
// A Reader opens the link when it is made (TALVEX_init) and lets it go when it is destroyed
// (TALVEX_exit). The library below keeps no state and takes no lock: use one Reader from one
// thread at a time, and have one Reader in a process at a time.
//
// Activation is ISO/IEC 14443-3 type A: a request wakes the cards (REQA the idle ones, WUPA the
// halted ones too), then anticollision and select run at each cascade level, 4-byte UIDs needing
// one level, 7-byte UIDs two and 10-byte UIDs three. When the reader's answer to one of these
// commands is lost, the library sends the same frame again; a card that has already acted on it
// then sees a frame it does not expect, falls back and stays silent, and the reader says "no
// card". The activation functions below therefore start again from a new request when a step
// finds no card, a bounded number of times (activation_rounds), before they give up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cardrules/card_kind.hpp>

#include "talvex/errors.hpp"
#include "talvex/keys.hpp"

namespace talvex {

using Bytes = std::vector<std::uint8_t>;

// The request that wakes cards: REQA wakes idle cards, WUPA halted cards too.
enum class Wake : std::uint8_t { Idle = 0x26, All = 0x52 };

// Told of every exchange with a card or the field after it: what it was, in words that never
// hold a key, and the reader's status (0 when it went through). For a program's own log; set it
// once, before the exchanges, from the thread that uses the Reader.
using ExchangeObserver = void (*)(const std::string& what, std::uint8_t status);
void observe_exchanges(ExchangeObserver observer) noexcept;

// A card as activation finds it.
struct CardInfo {
    Bytes uid;               // 4, 7 or 10 bytes, in the order they travel (no cascade tags)
    std::uint16_t atqa = 0;  // the card's own answer to request
    std::uint8_t sak = 0;    // the final select acknowledge
    Bytes ats;               // ISO/IEC 14443-4 cards, when asked for: its length byte first

    // What the card is, from ATQA, SAK and UID length (the card rules' one table).
    cardrules::CardKind kind() const noexcept;
    // "Classic 1K", "Ultralight/NTAG", "ISO 14443-4", ...
    std::string description() const;
    // The UID in hex, upper case, no separators.
    std::string uid_hex() const;
};

class Reader {
  public:
    // Restarts from a new request, when a step of activation finds no card, at most this often.
    static constexpr int activation_rounds = 3;

    // Opens the link: TALVEX_init. `device` is the link library's connection string
    // ("emulator:demo", "serial:/dev/ttyUSB0:115200", ...) for this opening alone, in place of
    // PELLAM_LINK; the process environment is not changed. Empty: PELLAM_LINK, else the link
    // library's default. Throws LinkError when it does not open (no reader, a connection string
    // the link library refuses, a device given to a link library that cannot take one), its
    // reason() the link library's own.
    explicit Reader(std::string_view device = {});
    // TALVEX_exit.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- The library and the reader itself ----

    // TALVEX_GetDllVer: the library's version text, "V1.5". Sends nothing.
    static std::string library_version();
    // TALVEX_Reset: opens the link again, as after a device that went away. Throws LinkError.
    void reset_link();
    // 4F: the reader's identity text (at most 60 characters).
    std::string identity();
    // 4E: the field off for `off_ms` milliseconds and on again; every card returns to idle.
    void reset_field(std::uint8_t off_ms = 10);
    // 3F: the field off until the next card command.
    void close_field();
    // 52: the reader's configuration command (ISO 14443 type A).
    void configure();
    // 60: `count` beeps of on_10ms x 10 ms with off_10ms x 10 ms between; the reply comes when
    // they end.
    void beep(std::uint8_t count = 1, std::uint8_t on_10ms = 10, std::uint8_t off_10ms = 10);
    // 50 or 51: the reader's output bit (a relay or LED).
    void set_output(bool on);
    // 61: `count` bytes (at most 60) of the reader's EEPROM from `address`.
    Bytes read_eeprom(std::uint8_t address, std::uint8_t count);
    // 62: writes bytes (at most 58) into the reader's EEPROM from `address`.
    void write_eeprom(std::uint8_t address, std::span<const std::uint8_t> bytes);

    // 4C: puts a key into the reader's key store under a key type and a slot (0 to 39), for
    // ClassicCard::authenticate_stored. The key never comes back out of the reader.
    void load_key(KeyType type, std::uint8_t slot, const ClassicKey& key);

    // ---- Activation ----

    // 41: wakes the cards and returns the ATQA, which is the OR of every card that answered;
    // nothing when no card answered. Does not restart: a lost reply looks like an empty field.
    std::optional<std::uint16_t> request(Wake mode);

    // Activates whichever card wins anticollision and leaves it selected: 41, then 74 and 75 at
    // each cascade level. The ATQA is that of every card that answered the request. Nothing when
    // two requests in a row find no card (one more than needed, as a request whose reply was lost
    // is sent again to cards it has already woken, which then keep quiet; a card that was selected
    // keeps quiet at the first one too), or after activation_rounds attempts. Throws CardError for a UID that does not
    // complete in three cascade levels, LinkError and ReaderError for other failures.
    std::optional<CardInfo> activate_next(Wake mode);

    // Activates a card whose UID is known, without anticollision: 41 (WUPA, so a halted card
    // answers too), then 75 at each cascade level. Other cards that answered go back to where
    // they were (idle, or halted). Returns the final SAK. Throws NoCardError when the card does
    // not answer within activation_rounds requests, CardError for a UID that is not 4, 7 or 10
    // bytes long.
    std::uint8_t activate(std::span<const std::uint8_t> uid);

    // 74 at a cascade level (1 to 3) over the cards a request woke: the four bytes of that level
    // of the card that wins (a cascade tag and three UID bytes, or the UID's last four), or
    // nothing when no card takes part.
    std::optional<std::array<std::uint8_t, 4>> anticollision(std::size_t level);
    // 75 at a cascade level: the SAK, or nothing when no card matches these bytes.
    std::optional<std::uint8_t> select_level(std::size_t level, std::span<const std::uint8_t, 4> bytes);

    // 75 at each cascade level, for cards already woken by a request: the final SAK, or nothing
    // when no card with this UID answered. For jobs that wake cards themselves.
    std::optional<std::uint8_t> select(std::span<const std::uint8_t> uid);

    // 45: halts the selected card, so that it answers only WUPA. A reader that finds no card
    // selected is taken as "already halted": a halt whose answer was lost is sent again and finds
    // the card halted. Throws LinkError when the exchange fails.
    void halt();
};

// Adds the UID bytes of one cascade level (1 to 3) to `uid`: all four when the SAK says the UID
// is complete (true is returned), the three after the cascade tag otherwise. Throws CardError
// for a UID that goes on without the cascade tag or past the third level.
bool add_level(Bytes& uid, std::span<const std::uint8_t, 4> bytes, std::uint8_t sak, std::size_t level);

// The bytes of one cascade level of a UID: the cascade tag 88 and three UID bytes at every level
// but the last. Exposed for the tests and the PC/SC driver.
std::vector<std::array<std::uint8_t, 4>> cascade_levels(std::span<const std::uint8_t> uid);

}  // namespace talvex
