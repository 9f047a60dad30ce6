// The commands of a PC/SC client: the PC/SC Part 3 pseudo-APDUs for storage cards (class FF),
// carried out with the TALVEX exports, and plain APDUs passed to ISO/IEC 14443-4 cards.
#include <algorithm>
#include <array>

#include "apdu.hpp"
#include "library_result.hpp"
#include "slot.hpp"
#include "talvex.h"

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t pseudo_class = 0xFF;
constexpr std::uint8_t ins_get_data = 0xCA, ins_load_keys = 0x82, ins_general_authenticate = 0x86,
                       ins_authenticate = 0x88, ins_read_binary = 0xB0, ins_update_binary = 0xD6,
                       ins_value = 0xC2;
constexpr std::uint8_t key_a = 0x60, key_b = 0x61;
constexpr std::uint8_t reader_mode_key_a = 0x00, reader_mode_key_b = 0x04;
constexpr std::size_t block_size = 16, page_size = 4;
constexpr std::size_t max_frame_data = 60;

// Reader statuses of emulated and real readers alike (see the reader's status table).
constexpr std::uint8_t auth_failed = 0x04, value_format = 0x05, not_supported = 0x06, bad_argument = 0x07,
                       access_denied = 0x0A, card_refused = 0x0B;

Outcome with_sw(Bytes& response, std::uint16_t status) {
    append_sw(response, status);
    return Outcome::Ok;
}

// The status word for a reader status that a storage command met; the library's own failure
// and a card that is gone are no status word but an outcome of their own.
std::optional<std::uint16_t> sw_for(std::uint8_t result) {
    switch (result) {
        case 0: return sw::ok;
        case library_failed:
        case reader_no_card: return std::nullopt;
        case value_format: return sw::incompatible;
        case not_supported: return sw::function_unsupported;
        case bad_argument: return sw::no_such_block;
        case access_denied: return sw::security_not_satisfied;
        case card_refused: return sw::not_allowed;
        default: return sw::no_information;
    }
}

Outcome finish(std::uint8_t result, Bytes& response) {
    if (const auto status = sw_for(result)) return with_sw(response, *status);
    return outcome_of(result);
}

// Le against what there is: all of it for Le 00 or none given, 6C xx when Le asks for less.
Outcome answer_with(std::span<const std::uint8_t> data, std::optional<std::size_t> ne, Bytes& response) {
    const std::size_t wanted = ne.value_or(256);
    if (wanted < data.size()) return with_sw(response, static_cast<std::uint16_t>(sw::exact_length | data.size()));
    response.insert(response.end(), data.begin(), data.end());
    return with_sw(response, wanted == 256 || wanted == data.size() ? sw::ok : sw::end_of_data);
}

}  // namespace

Outcome Slot::transmit(std::span<const std::uint8_t> command, Bytes& response) {
    response.clear();
    if (!card_ || !powered_) return Outcome::NoCard;
    if (command.empty() || command[0] != pseudo_class) {
        if (card_->kind == CardKind::Iso14443_4) return pass_through(command, response);
        return with_sw(response, sw::class_unsupported);
    }
    // The older AUTHENTICATE puts key type and key number where Lc and data would be.
    if (command.size() == 6 && command[1] == ins_authenticate && command[2] == 0)
        return authenticate(command[3], command[4], command[5], response);
    const auto apdu = parse_apdu(command);
    if (!apdu) return with_sw(response, sw::wrong_length);
    const std::uint16_t address = static_cast<std::uint16_t>(apdu->p1 << 8 | apdu->p2);
    switch (apdu->ins) {
        case ins_get_data: return get_data(apdu->p1, apdu->p2, apdu->ne, response);
        case ins_load_keys: return load_keys(apdu->p1, apdu->p2, apdu->data, response);
        case ins_general_authenticate: {
            const auto d = apdu->data;
            if (apdu->p1 != 0 || apdu->p2 != 0 || d.size() != 5) return with_sw(response, sw::wrong_length);
            if (d[0] != 0x01) return with_sw(response, sw::function_unsupported);  // only version 1 exists
            return authenticate(static_cast<std::uint16_t>(d[1] << 8 | d[2]), d[3], d[4], response);
        }
        case ins_read_binary: return read_binary(address, apdu->ne, response);
        case ins_update_binary: return update_binary(address, apdu->data, response);
        case ins_value:
            if (apdu->p1 == 0x00 && apdu->p2 == 0x03) return value_operation(apdu->data, response);
            break;
        default: break;
    }
    return with_sw(response, sw::function_unsupported);
}

Outcome Slot::get_data(std::uint8_t p1, std::uint8_t p2, std::optional<std::size_t> ne, Bytes& response) {
    if (p2 != 0) return with_sw(response, sw::function_unsupported);
    if (p1 == 0x00) return answer_with(card_->uid, ne, response);
    if (p1 == 0x01 && card_->kind == CardKind::Iso14443_4) return answer_with(historical_bytes(card_->ats), ne, response);
    return with_sw(response, sw::function_unsupported);
}

Outcome Slot::load_keys(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> key, Bytes& response) {
    // Key structure: b8 reader key, b7 secured transmission, b6 non-volatile memory.
    if (p1 & 0x80) return with_sw(response, sw::reader_key_unsupported);
    if (p1 & 0x40) return with_sw(response, sw::secured_unsupported);
    if (p1 & 0x20) return with_sw(response, sw::non_volatile_unavailable);
    if (p2 >= key_numbers) return with_sw(response, sw::key_number_invalid);
    if (key.size() != 6) return with_sw(response, sw::key_length_wrong);
    // The reader keeps a key per (key type, number); a PC/SC key serves as either type.
    for (const std::uint8_t mode : {reader_mode_key_a, reader_mode_key_b})
        if (const auto r = TALVEX_load_key(mode, p2, key.data())) return finish(r, response);
    return with_sw(response, sw::ok);
}

Outcome Slot::authenticate(std::uint16_t block, std::uint8_t key_type, std::uint8_t key_number, Bytes& response) {
    // A Classic authentication sent to any other card is a frame it cannot take, and it would
    // drop out of its session: an ISO/IEC 14443-4 card out of the block protocol.
    if (!is_classic(card_->kind)) return with_sw(response, sw::function_unsupported);
    if (key_type != key_a && key_type != key_b) return with_sw(response, sw::not_allowed);
    if (key_number >= key_numbers) return with_sw(response, sw::key_number_invalid);
    if (block > 0xFF) return with_sw(response, sw::reader_key_unsupported);
    const std::uint8_t mode = key_type == key_a ? reader_mode_key_a : reader_mode_key_b;
    const auto b = static_cast<std::uint8_t>(block);
    const auto r = TALVEX_authentication2(mode, key_number, b);
    if (r == 0) {
        authentication_ = Authentication{mode, key_number, b};
        return with_sw(response, sw::ok);
    }
    if (r == library_failed) return Outcome::LinkFailed;
    if (r != auth_failed) return finish(r, response);
    // The card fell back to idle: select it again, so that the client may try another key.
    authentication_.reset();
    if (const Outcome o = reactivate_session(); o != Outcome::Ok) return o;
    return with_sw(response, sw::no_information);
}

Outcome Slot::read_binary(std::uint16_t address, std::optional<std::size_t> ne, Bytes& response) {
    if (!is_classic(card_->kind) && card_->kind != CardKind::PageCard) return with_sw(response, sw::function_unsupported);
    if (address > 0xFF) return with_sw(response, sw::no_such_block);
    // One read brings a block, or four pages of a page card; Le 00 asks for all of it.
    const std::size_t wanted = ne && *ne != 256 ? *ne : block_size;
    if (wanted > block_size) return with_sw(response, static_cast<std::uint16_t>(sw::exact_length | block_size));
    std::array<std::uint8_t, block_size> data{};
    if (const auto r = TALVEX_read(static_cast<std::uint8_t>(address), data.data())) return finish(r, response);
    response.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(wanted));
    return with_sw(response, sw::ok);
}

Outcome Slot::update_binary(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response) {
    if (is_classic(card_->kind)) {
        if (data.size() != block_size) return with_sw(response, sw::wrong_length);
        if (address > 0xFF) return with_sw(response, sw::no_such_block);
        return finish(TALVEX_write(static_cast<std::uint8_t>(address), data.data()), response);
    }
    if (card_->kind != CardKind::PageCard) return with_sw(response, sw::function_unsupported);
    if (data.empty() || data.size() % page_size != 0 || data.size() > block_size) return with_sw(response, sw::wrong_length);
    const std::size_t pages = data.size() / page_size;
    if (address + pages - 1 > 0xFF) return with_sw(response, sw::no_such_block);
    for (std::size_t i = 0; i < pages; ++i) {
        const auto r = TALVEX_ULwrite(static_cast<std::uint8_t>(address + i), data.data() + i * page_size);
        if (r == 0) continue;
        // Pages already written stay written: say so rather than pass on the page's own status.
        if (i > 0 && r != library_failed && r != reader_no_card) return with_sw(response, sw::memory_failure);
        return finish(r, response);
    }
    return with_sw(response, sw::ok);
}

// PC/SC Part 3 increment and decrement: one data object A0 (increment) or A1 (decrement) holding
// 80 (the block) and 81 (the amount, least significant byte first). The answer carries an error
// status object C0 03: the failing object's number (00 for the whole command) and its status word.
Outcome Slot::value_operation(std::span<const std::uint8_t> data, Bytes& response) {
    auto with_error_status = [&](std::uint8_t object, std::uint16_t status) {
        response.assign({0xC0, 0x03, object, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)});
        return with_sw(response, status);
    };
    if (data.size() < 2 || (data[0] != 0xA0 && data[0] != 0xA1)) return with_error_status(0x01, sw::function_unsupported);
    if (data.size() != 2u + data[1]) return with_error_status(0x01, sw::wrong_length);
    std::optional<std::uint8_t> block;
    std::optional<std::int32_t> amount;
    for (std::size_t i = 2; i + 2 <= data.size();) {
        const std::uint8_t tag = data[i], length = data[i + 1];
        if (i + 2 + length > data.size()) return with_error_status(0x01, sw::wrong_length);
        const auto value = data.subspan(i + 2, length);
        if (tag == 0x80 && length == 1) block = value[0];
        else if (tag == 0x81 && length == 4)
            amount = static_cast<std::int32_t>(static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
                                               static_cast<std::uint32_t>(value[2]) << 16 |
                                               static_cast<std::uint32_t>(value[3]) << 24);
        else return with_error_status(0x01, sw::wrong_data);
        i += 2 + length;
    }
    if (!block || !amount) return with_error_status(0x01, sw::wrong_data);
    if (!is_classic(card_->kind)) return with_error_status(0x01, sw::function_unsupported);
    // The reader's operation in place: the result goes back into the same block.
    const std::uint8_t op = data[0] == 0xA0 ? 0xC1 : 0xC0;
    const auto r = TALVEX_ValueDebit(op, *block, *amount);
    const auto status = sw_for(r);
    if (!status) return outcome_of(r);
    return with_error_status(r == 0 ? 0x00 : 0x01, *status);
}

Outcome Slot::pass_through(std::span<const std::uint8_t> command, Bytes& response) {
    if (command.size() > max_frame_data) return with_sw(response, sw::wrong_length);
    std::array<std::uint8_t, max_frame_data> reply{};
    std::uint8_t length = 0;
    const std::uint8_t nothing[1] = {};
    const auto r = TALVEX_DSFBTrans(command.empty() ? nothing : command.data(), static_cast<std::uint8_t>(command.size()),
                                    reply.data(), &length);
    if (r == library_failed || r == reader_no_card) return outcome_of(r);
    // A response without a status word is no response a client could read.
    if (r != 0 || length < 2) return with_sw(response, sw::no_diagnosis);
    response.assign(reply.begin(), reply.begin() + length);
    return Outcome::Ok;
}

}  // namespace talvex_pcsc
