// The commands of a PC/SC client: the PC/SC Part 3 pseudo-APDUs for storage cards (class FF),
// carried out with the client library's card objects, and plain APDUs passed to ISO/IEC 14443-4
// cards.
#include <algorithm>
#include <array>

#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/page_cards.hpp>

#include "apdu.hpp"
#include "outcome.hpp"
#include "slot.hpp"

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t pseudo_class = 0xFF;
constexpr std::uint8_t ins_get_data = 0xCA, ins_load_keys = 0x82, ins_general_authenticate = 0x86,
                       ins_authenticate = 0x88, ins_read_binary = 0xB0, ins_update_binary = 0xD6, ins_value = 0xC2;
constexpr std::uint8_t key_a = 0x60, key_b = 0x61;
constexpr std::size_t block_size = cardrules::classic::block_size, page_size = cardrules::page_size;

namespace status = talvex::status;

Outcome with_sw(Bytes& response, std::uint16_t status) {
    append_sw(response, status);
    return Outcome::Ok;
}

// The status word for a reader status that a storage command met.
std::uint16_t sw_for(std::uint8_t result) {
    switch (result) {
        case status::ok:
            return sw::ok;
        case status::value_format:
            return sw::incompatible;
        case status::not_supported:
            return sw::function_unsupported;
        case status::bad_argument:
            return sw::no_such_block;
        case status::access_denied:
            return sw::security_not_satisfied;
        case status::card_refused:
            return sw::not_allowed;
        default:
            return sw::no_information;
    }
}

// Runs a storage command: a refusal by the reader or the card becomes its status word; one that
// this side refuses before sending (UnsafeOperation), `unsafe`; a link that fails or a card that
// has gone, their outcomes.
template <class Command>
Outcome storage_command(Slot& slot, Bytes& response, std::uint16_t unsafe, Command&& command,
                        Outcome (Slot::*on_refusal)(const talvex::ReaderError&, Bytes&)) {
    try {
        command();
        return with_sw(response, sw::ok);
    } catch (const talvex::UnsafeOperation&) {
        return with_sw(response, unsafe);
    } catch (const talvex::LinkError&) {
        return Outcome::LinkFailed;
    } catch (const talvex::NoCardError&) {
        return Outcome::NoCard;
    } catch (const talvex::ReaderError& e) {
        return (slot.*on_refusal)(e, response);
    } catch (const talvex::Error&) {
        return Outcome::NoCard;
    }
}

std::size_t classic_blocks(const talvex::CardInfo& card) {
    return cardrules::classic::block_count(*cardrules::classic_size(card.kind().family));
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
        if (in_protocol()) return pass_through(command, response);
        return with_sw(response, sw::class_unsupported);
    }
    // The older AUTHENTICATE puts key type and key number where Lc and data would be.
    if (command.size() == 6 && command[1] == ins_authenticate && command[2] == 0)
        return authenticate(command[3], command[4], command[5], response);
    const auto apdu = parse_apdu(command);
    if (!apdu) return with_sw(response, sw::wrong_length);
    const std::uint16_t address = static_cast<std::uint16_t>(apdu->p1 << 8 | apdu->p2);
    switch (apdu->ins) {
        case ins_get_data:
            return get_data(apdu->p1, apdu->p2, apdu->ne, response);
        case ins_load_keys:
            return load_keys(apdu->p1, apdu->p2, apdu->data, response);
        case ins_general_authenticate: {
            const auto d = apdu->data;
            if (apdu->p1 != 0 || apdu->p2 != 0 || d.size() != 5) return with_sw(response, sw::wrong_length);
            if (d[0] != 0x01) return with_sw(response, sw::function_unsupported);  // only version 1 exists
            return authenticate(static_cast<std::uint16_t>(d[1] << 8 | d[2]), d[3], d[4], response);
        }
        case ins_read_binary:
            return read_binary(address, apdu->ne, response);
        case ins_update_binary:
            return update_binary(address, apdu->data, response);
        case ins_value:
            if (apdu->p1 == 0x00 && apdu->p2 == 0x03) return value_operation(apdu->data, response);
            break;
        default:
            break;
    }
    return with_sw(response, sw::function_unsupported);
}

Outcome Slot::get_data(std::uint8_t p1, std::uint8_t p2, std::optional<std::size_t> ne, Bytes& response) {
    if (p2 != 0) return with_sw(response, sw::function_unsupported);
    if (p1 == 0x00) return answer_with(card_->uid, ne, response);
    if (p1 == 0x01 && in_protocol()) return answer_with(historical_bytes(card_->ats), ne, response);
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
    talvex::ClassicKey k{};
    std::copy(key.begin(), key.end(), k.begin());
    return storage_command(
        *this, response, sw::key_number_invalid,
        [&] {
            for (const auto type : {talvex::KeyType::A, talvex::KeyType::B}) reader_->load_key(type, p2, k);
        },
        &Slot::refused);
}

Outcome Slot::authenticate(std::uint16_t block, std::uint8_t key_type, std::uint8_t key_number, Bytes& response) {
    // A Classic authentication sent to any other card is a frame it cannot take, and it would
    // drop out of its session: an ISO/IEC 14443-4 card out of the block protocol.
    if (!card_->kind().is_classic() || in_protocol()) return with_sw(response, sw::function_unsupported);
    if (key_type != key_a && key_type != key_b) return with_sw(response, sw::not_allowed);
    if (key_number >= key_numbers) return with_sw(response, sw::key_number_invalid);
    if (block > 0xFF) return with_sw(response, sw::reader_key_unsupported);
    if (block >= classic_blocks(*card_)) return with_sw(response, sw::no_such_block);
    const auto type = key_type == key_a ? talvex::KeyType::A : talvex::KeyType::B;
    const auto b = static_cast<std::uint8_t>(block);
    bool opened = false;
    authentication_.reset();
    const Outcome o = storage_command(
        *this, response, sw::no_such_block,
        [&] {
            // A refused key leaves the card selected again, so that the client may try another.
            opened = talvex::ClassicCard(*reader_, *card_, talvex::Selection::AlreadySelected)
                         .authenticate_stored(b, type, key_number);
        },
        &Slot::refused);
    if (o == Outcome::NoCard) removed();
    if (o != Outcome::Ok || response != Bytes{0x90, 0x00}) return o;
    if (!opened) {
        response.clear();
        return with_sw(response, sw::no_information);
    }
    authentication_ = Authentication{type, key_number, b};
    return o;
}

Outcome Slot::read_binary(std::uint16_t address, std::optional<std::size_t> ne, Bytes& response) {
    const auto kind = card_->kind();
    const bool pages = kind.family == cardrules::Family::PageCard, shc = kind.family == cardrules::Family::Shc1102;
    if (in_protocol() || (!kind.is_classic() && !pages && !shc)) return with_sw(response, sw::function_unsupported);
    if (address > 0xFF || (kind.is_classic() && address >= classic_blocks(*card_)) ||
        (shc && address >= talvex::Shc1102Card::pages))
        return with_sw(response, sw::no_such_block);
    // One read brings a block, four pages of a page card, or one SHC1102 page; Le 00 asks for all.
    const std::size_t size = shc ? page_size : block_size;
    const std::size_t wanted = ne && *ne != 256 ? *ne : size;
    if (wanted > size) return with_sw(response, static_cast<std::uint16_t>(sw::exact_length | size));
    Bytes data;
    const Outcome o = storage_command(
        *this, response, sw::no_such_block,
        [&] {
            const auto select = talvex::Selection::AlreadySelected;
            if (kind.is_classic()) {
                const auto block = talvex::ClassicCard(*reader_, *card_, select).read_block(address);
                data.assign(block.begin(), block.end());
            } else if (pages) {
                const auto four = talvex::PageCard(*reader_, *card_, select).read_pages(address);
                data.assign(four.begin(), four.end());
            } else {
                const auto page = talvex::Shc1102Card(*reader_, *card_, select).read_page(address);
                data.assign(page.begin(), page.end());
            }
        },
        &Slot::refused);
    if (o == Outcome::Ok && response == Bytes{0x90, 0x00})
        response.insert(response.begin(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(wanted));
    return o;
}

Outcome Slot::update_binary(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response) {
    if (in_protocol()) return with_sw(response, sw::function_unsupported);
    if (card_->kind().is_classic()) return update_classic(address, data, response);
    if (card_->kind().family == cardrules::Family::PageCard) return update_pages(address, data, response);
    return with_sw(response, sw::function_unsupported);
}

Outcome Slot::update_classic(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response) {
    if (data.size() != block_size) return with_sw(response, sw::wrong_length);
    if (address >= classic_blocks(*card_)) return with_sw(response, sw::no_such_block);
    talvex::Block block{};
    std::copy(data.begin(), data.end(), block.begin());
    // Block 0 and a trailer that would brick its sector (access bits that disagree with their
    // inverted copies, or that no key could ever change again: cardrules' lockout_reason) are
    // refused here without reaching the card; a PC/SC client has no way to say it means it.
    return storage_command(
        *this, response, sw::not_allowed,
        [&] {
            talvex::ClassicCard card(*reader_, *card_, talvex::Selection::AlreadySelected);
            if (!cardrules::classic::is_trailer(address)) return card.write_block(address, block);
            card.write_trailer(cardrules::classic::sector_of_block(address), talvex::Trailer::from(block),
                               talvex::LockPolicy::Refuse);
        },
        &Slot::refused);
}

Outcome Slot::update_pages(std::uint16_t address, std::span<const std::uint8_t> data, Bytes& response) {
    if (data.empty() || data.size() % page_size != 0 || data.size() > block_size)
        return with_sw(response, sw::wrong_length);
    const std::size_t pages = data.size() / page_size;
    if (address + pages - 1 > 0xFF) return with_sw(response, sw::no_such_block);
    talvex::PageCard card(*reader_, *card_, talvex::Selection::AlreadySelected);
    for (std::size_t i = 0; i < pages; ++i) {
        talvex::Page page{};
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * page_size), page_size, page.begin());
        // The client asks for lock bits and the capability container itself: PC/SC has no way to
        // say "really", and formatting a tag needs them.
        const Outcome o = storage_command(
            *this, response, sw::not_allowed, [&] { card.write_page(address + i, page, talvex::LockPolicy::Allow); },
            &Slot::refused);
        if (o != Outcome::Ok) return o;
        if (response == Bytes{0x90, 0x00}) {
            response.clear();
            continue;
        }
        // Pages already written stay written: say so rather than pass on the page's own status.
        if (i > 0) {
            response.clear();
            return with_sw(response, sw::memory_failure);
        }
        return o;
    }
    return with_sw(response, sw::ok);
}

// PC/SC Part 3 increment and decrement: one data object A0 (increment) or A1 (decrement) holding
// 80 (the block) and 81 (the amount, least significant byte first). The answer carries an error
// status object C0 03: the failing object's number (00 for the whole command) and its status word.
Outcome Slot::value_operation(std::span<const std::uint8_t> data, Bytes& response) {
    auto with_error_status = [&](std::uint8_t object, std::uint16_t status) {
        response.assign(
            {0xC0, 0x03, object, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)});
        return with_sw(response, status);
    };
    if (data.size() < 2 || (data[0] != 0xA0 && data[0] != 0xA1))
        return with_error_status(0x01, sw::function_unsupported);
    if (data.size() != 2u + data[1]) return with_error_status(0x01, sw::wrong_length);
    std::optional<std::uint8_t> block;
    std::optional<std::int32_t> amount;
    for (std::size_t i = 2; i + 2 <= data.size();) {
        const std::uint8_t tag = data[i], length = data[i + 1];
        if (i + 2 + length > data.size()) return with_error_status(0x01, sw::wrong_length);
        const auto value = data.subspan(i + 2, length);
        if (tag == 0x80 && length == 1)
            block = value[0];
        else if (tag == 0x81 && length == 4)
            amount = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
                static_cast<std::uint32_t>(value[2]) << 16 | static_cast<std::uint32_t>(value[3]) << 24);
        else
            return with_error_status(0x01, sw::wrong_data);
        i += 2 + length;
    }
    if (!block || !amount) return with_error_status(0x01, sw::wrong_data);
    if (!card_->kind().is_classic() || in_protocol()) return with_error_status(0x01, sw::function_unsupported);
    // The reader's operation in place: the result goes back into the same block.
    Bytes status;
    const Outcome o = storage_command(
        *this, status, sw::no_such_block,
        [&] {
            talvex::ClassicCard card(*reader_, *card_, talvex::Selection::AlreadySelected);
            if (data[0] == 0xA0)
                card.increment(*block, *amount);
            else
                card.decrement(*block, *amount);
        },
        &Slot::refused);
    if (o != Outcome::Ok) return o;
    const auto sw = static_cast<std::uint16_t>(status[0] << 8 | status[1]);
    return with_error_status(sw == sw::ok ? 0x00 : 0x01, sw);
}

Outcome Slot::pass_through(std::span<const std::uint8_t> command, Bytes& response) {
    if (command.size() > max_apdu) return with_sw(response, sw::wrong_length);
    try {
        response = talvex::Iso14443Card(*reader_, *card_, talvex::Selection::InProtocol).transceive(command);
    } catch (const talvex::LinkError&) {
        return Outcome::LinkFailed;
    } catch (const talvex::NoCardError&) {
        return Outcome::NoCard;
    } catch (const talvex::Error&) {
        return with_sw(response, sw::no_diagnosis);
    }
    // A response without a status word is no response a client could read.
    if (response.size() < 2) {
        response.clear();
        return with_sw(response, sw::no_diagnosis);
    }
    return Outcome::Ok;
}

Outcome Slot::refused(const talvex::ReaderError& error, Bytes& response) {
    response.clear();
    append_sw(response, sw_for(error.status().value_or(status::exchange_failed)));
    // The card was selected again after the refusal; the client's authentication goes with it.
    const Outcome o = restore_authentication();
    if (o == Outcome::NoCard) removed();
    return o;
}

}  // namespace talvex_pcsc
