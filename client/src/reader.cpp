// The reader, its own commands, and activation: every ISO/IEC 14443-3 exchange of the library.
#include "talvex/reader.hpp"

#include <algorithm>

#include <talvex.h>
#include <cardrules/hex.hpp>
#include <cardrules/uid.hpp>

#include "talvex/link.hpp"

#include "observe.hpp"
#include "wire.hpp"

namespace talvex {

namespace {

namespace uid_rules = cardrules::uid;
constexpr std::size_t max_levels = uid_rules::select_codes.size();
constexpr std::uint8_t anticollision_whole_level = 0x20;  // NVB: no UID bits known yet
constexpr std::size_t eeprom_read_max = 60, eeprom_write_max = 58;
constexpr std::uint8_t key_slots = 40;

std::string card_named(std::span<const std::uint8_t> uid) { return "the card " + cardrules::to_hex(uid); }

}  // namespace

namespace detail {
ExchangeObserver& exchange_observer() noexcept {
    static ExchangeObserver observer = nullptr;
    return observer;
}
}  // namespace detail

void observe_exchanges(ExchangeObserver observer) noexcept { detail::exchange_observer() = observer; }

cardrules::CardKind CardInfo::kind() const noexcept { return cardrules::card_kind(atqa, sak, uid.size()); }

std::string CardInfo::description() const { return cardrules::describe(kind()); }

std::string CardInfo::uid_hex() const { return cardrules::to_hex(uid); }

std::vector<std::array<std::uint8_t, 4>> cascade_levels(std::span<const std::uint8_t> uid) {
    const std::size_t count = uid_rules::cascade_levels(uid.size());
    if (count == 0)
        throw CardError("selecting a card", "a UID has 4, 7 or 10 bytes, not " + std::to_string(uid.size()));
    std::vector<std::array<std::uint8_t, 4>> levels;
    for (std::size_t level = 1; level <= count; ++level) levels.push_back(*uid_rules::level_bytes(uid, level));
    return levels;
}

Reader::Reader(std::string_view device) {
    const std::string where = device.empty() ? std::string() : " to '" + std::string(device) + "'";
    const std::string operation = "opening the link" + where;
    if (!device.empty() && !link::set_connection(device))
        throw LinkError(operation, operation +
                                       ": the link library in use cannot be given a connection string; leave "
                                       "device out and set PELLAM_LINK");
    const int result = TALVEX_init();
    if (result == 0) return;
    // The link library's own sentence names the connection string and what was wrong with it.
    std::string reason = link::last_error();
    if (reason.empty())
        reason = "the link library refused (result " + std::to_string(result) + "); is the reader connected?";
    throw LinkError(operation, operation + ": " + reason, std::nullopt, reason);
}

Reader::~Reader() { TALVEX_exit(); }

std::string Reader::library_version() {
    char version[5] = {};
    TALVEX_GetDllVer(version);
    return std::string(version, strnlen_bounded(version, sizeof version));
}

void Reader::reset_link() {
    const int result = TALVEX_Reset();
    if (result != 0)
        throw LinkError("resetting the link", "resetting the link: link_reset returned " + std::to_string(result));
}

std::string Reader::identity() {
    std::uint8_t info[60] = {};
    check(TALVEX_get_info(info), "reading the reader's identity");
    // The reply's length is not handed back: the text ends at the first zero or the buffer's end.
    const std::size_t length = static_cast<std::size_t>(std::find(info, info + sizeof info, 0) - info);
    return std::string(info, info + length);
}

void Reader::reset_field(std::uint8_t off_ms) {
    check(detail::told(TALVEX_reset(off_ms), [] { return "field off and on"; }), "switching the field off and on");
}

void Reader::close_field() { check(TALVEX_close(), "switching the field off"); }

void Reader::configure() { check(TALVEX_config(), "configuring the reader"); }

void Reader::beep(std::uint8_t count, std::uint8_t on_10ms, std::uint8_t off_10ms) {
    check(TALVEX_buzzer(on_10ms, off_10ms, 0, count), "sounding the buzzer");
}

void Reader::set_output(bool on) {
    check(on ? TALVEX_set_control_bit() : TALVEX_clr_control_bit(),
          on ? "setting the output bit" : "clearing the output bit");
}

Bytes Reader::read_eeprom(std::uint8_t address, std::uint8_t count) {
    if (count > eeprom_read_max)
        throw UnsafeOperation("reading the EEPROM",
                              "reading the EEPROM: at most 60 bytes a read, not " + std::to_string(count));
    Bytes out(count);
    check(TALVEX_read_E2(address, count, out.data()), "reading the EEPROM at " + std::to_string(address));
    return out;
}

void Reader::write_eeprom(std::uint8_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > eeprom_write_max)
        throw UnsafeOperation("writing the EEPROM",
                              "writing the EEPROM: at most 58 bytes a write, not " + std::to_string(bytes.size()));
    check(TALVEX_write_E2(address, static_cast<std::uint8_t>(bytes.size()), bytes.data()),
          "writing the EEPROM at " + std::to_string(address));
}

void Reader::load_key(KeyType type, std::uint8_t slot, const ClassicKey& key) {
    const std::string operation =
        "loading key " + std::string(key_name(type)) + " into the reader's slot " + std::to_string(slot);
    if (slot >= key_slots) throw UnsafeOperation(operation, operation + ": the reader has slots 0 to 39");
    check(TALVEX_load_key(wire::key_mode(type), slot, key.data()), operation);
}

std::optional<std::uint16_t> Reader::request(Wake mode) {
    std::uint16_t atqa = 0;
    const std::uint8_t result = detail::told(TALVEX_request(static_cast<std::uint8_t>(mode), &atqa),
                                             [&] { return mode == Wake::All ? "wake-up (WUPA)" : "request (REQA)"; });
    if (result == status::no_card) return std::nullopt;
    check(result, mode == Wake::All ? "waking the cards (WUPA)" : "waking the cards (REQA)");
    return atqa;
}

std::optional<std::array<std::uint8_t, 4>> Reader::anticollision(std::size_t level) {
    std::uint32_t serial = 0;
    const std::uint8_t result =
        detail::told(TALVEX_CaseAnticoll(anticollision_whole_level, uid_rules::select_codes[level - 1], &serial),
                     [&] { return "anticollision, cascade level " + std::to_string(level); });
    if (result == status::no_card) return std::nullopt;
    check(result, "anticollision at cascade level " + std::to_string(level));
    return wire::bytes_of(serial);
}

std::optional<std::uint8_t> Reader::select_level(std::size_t level, std::span<const std::uint8_t, 4> bytes) {
    std::uint8_t sak = 0;
    const std::uint8_t result =
        detail::told(TALVEX_CaseSelect(uid_rules::select_codes[level - 1], wire::serial_of(bytes), &sak),
                     [&] { return "select " + cardrules::to_hex(bytes) + ", cascade level " + std::to_string(level); });
    if (result == status::no_card) return std::nullopt;
    check(result, "selecting at cascade level " + std::to_string(level));
    return sak;
}

std::optional<CardInfo> Reader::activate_next(Wake mode) {
    for (int round = 0, silent = 0; round < activation_rounds; ++round) {
        const auto atqa = request(mode);
        if (!atqa) {
            if (++silent == wire::empty_field_probes) return std::nullopt;
            continue;
        }
        silent = 0;
        CardInfo card;
        card.atqa = *atqa;
        for (std::size_t level = 1; level <= max_levels; ++level) {
            const auto bytes = anticollision(level);
            const auto sak = bytes ? select_level(level, *bytes) : std::nullopt;
            if (!sak) break;  // a lost answer: start again from a request
            if (add_level(card.uid, *bytes, *sak, level)) {
                card.sak = *sak;
                return card;
            }
        }
    }
    return std::nullopt;
}

bool add_level(Bytes& uid, std::span<const std::uint8_t, 4> bytes, std::uint8_t sak, std::size_t level) {
    if (uid_rules::uid_complete(sak)) {
        uid.insert(uid.end(), bytes.begin(), bytes.end());
        return true;
    }
    if (bytes[0] != uid_rules::cascade_tag || level == max_levels)
        throw CardError("activating a card", "activating a card: its UID does not complete in three cascade levels");
    uid.insert(uid.end(), bytes.begin() + 1, bytes.end());
    return false;
}

std::optional<std::uint8_t> Reader::select(std::span<const std::uint8_t> uid) {
    const auto levels = cascade_levels(uid);
    std::uint8_t sak = 0;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const auto answer = select_level(level + 1, levels[level]);
        if (!answer) return std::nullopt;
        sak = *answer;
        const bool last = level + 1 == levels.size();
        if (last != uid_rules::uid_complete(sak))
            throw CardError("selecting " + card_named(uid),
                            "selecting " + card_named(uid) + ": the card's UID has a different length");
    }
    return sak;
}

std::uint8_t Reader::activate(std::span<const std::uint8_t> uid) {
    for (int round = 0; round < activation_rounds; ++round) {
        if (!request(Wake::All)) continue;
        if (const auto sak = select(uid)) return *sak;
    }
    throw_for(status::no_card, "activating " + card_named(uid));
}

void Reader::halt() {
    const std::uint8_t result = detail::told(TALVEX_halt(), [] { return "halt"; });
    if (result != status::no_card) check(result, "halting the card");
}

}  // namespace talvex
