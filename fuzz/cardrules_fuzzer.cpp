// The card rules' decoders against arbitrary bytes: every one of them reads what a card, a file
// or a user hands over. The first byte picks the decoder, the rest is its input. Besides not
// crashing, what decodes must encode back to what was read wherever the format has one spelling.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include <cardrules/cardrules.hpp>

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "cardrules_fuzzer: %s\n", what);
    std::abort();
}

void records(Bytes bytes) {
    const auto message = cardrules::ndef::decode_message(bytes);
    if (!message) return;
    // Flags and length forms are derived from the records, so a second pass must read the same.
    const auto again = cardrules::ndef::decode_message(cardrules::ndef::encode_message(*message));
    if (!again || *again != *message) finding("a decoded message does not survive encoding");
    for (const auto& record : *message) {
        (void)cardrules::ndef::kind_of(record);
        if (const auto uri = cardrules::ndef::decode_uri(record)) (void)uri->full();
        (void)cardrules::ndef::decode_text(record);
        (void)cardrules::ndef::decode_smart_poster(record);
    }
}

void tlv_area(Bytes bytes) {
    if (const auto tlvs = cardrules::ndef::decode_tlvs(bytes)) {
        for (const auto& tlv : *tlvs) {
            if (tlv.offset + tlv.value.size() > bytes.size()) finding("a TLV's value lies past its area");
            if (tlv.type == 0x01 || tlv.type == 0x02) (void)cardrules::ndef::decode_control(tlv.value);
        }
    }
    if (const auto message = cardrules::ndef::find_message(bytes)) records(*message);
}

void containers(Bytes bytes) {
    (void)cardrules::ndef::decode_type2_container(bytes);
    if (const auto cc = cardrules::ndef::decode_type4_container(bytes))
        (void)cardrules::ndef::encode_type4_container(*cc);
    if (const auto message = cardrules::ndef::message_of_type4_file(bytes)) records(*message);
}

void directory(Bytes bytes) {
    (void)cardrules::mad::version_of(bytes.empty() ? 0 : bytes[0]);
    if (const auto v1 = cardrules::mad::decode_v1(bytes.first(std::min<std::size_t>(bytes.size(), 32)))) {
        (void)v1->sectors_of(cardrules::mad::ndef);
        (void)cardrules::mad::encode_sector0(*v1);
    }
    if (bytes.size() >= 32) {
        if (const auto v2 = cardrules::mad::decode_v2(bytes.first(32), bytes.subspan(32))) {
            (void)v2->sectors_of(cardrules::mad::ndef);
            (void)cardrules::mad::encode_sector16(*v2);
        }
    }
}

void hex(Bytes bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    (void)cardrules::parse_hex(text);
    if (const auto digits = cardrules::parse_hex_digits(text)) {
        const auto back = cardrules::parse_hex(cardrules::to_hex(*digits));
        if (!back || *back != *digits) finding("hex does not survive formatting");
    }
}

void classic_blocks(Bytes bytes) {
    if (bytes.size() >= 3) {
        const std::span<const std::uint8_t, 3> bits(bytes.data(), 3);
        const auto conditions = cardrules::access::decode(bits);
        if (conditions) {
            const auto encoded = cardrules::access::encode(*conditions);
            if (!std::equal(encoded.begin(), encoded.end(), bits.begin())) finding("access bits do not round-trip");
            for (std::size_t group = 0; group < 3; ++group)
                (void)cardrules::access::effective_data_rights((*conditions)[group], (*conditions)[3]);
            (void)cardrules::access::effective_trailer_rights((*conditions)[3]);
        }
    }
    // The value block follows the access bits.
    if (bytes.size() >= 3 + 16) {
        const std::span<const std::uint8_t, 16> block(bytes.data() + 3, 16);
        if (const auto value = cardrules::classic::decode_value_block(block)) {
            const auto encoded = cardrules::classic::encode_value_block(value->value, value->address);
            if (!std::equal(encoded.begin(), encoded.end(), block.begin()))
                finding("a value block does not round-trip");
        }
    }
}

void identity(Bytes bytes) {
    if (bytes.size() < 4) return;
    const auto atqa = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    (void)cardrules::describe(cardrules::card_kind(atqa, bytes[2], bytes[3] % 12));
    std::vector<std::array<std::uint8_t, 4>> levels;
    for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4)
        levels.push_back({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
    if (const auto uid = cardrules::uid::assemble(levels)) {
        for (std::size_t level = 1; level <= levels.size(); ++level) {
            const auto again = cardrules::uid::level_bytes(*uid, level);
            if (!again || *again != levels[level - 1]) finding("a UID does not lay out as it was put together");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            records(rest);
            break;
        case 1:
            tlv_area(rest);
            break;
        case 2:
            containers(rest);
            break;
        case 3:
            directory(rest);
            break;
        case 4:
            hex(rest);
            break;
        case 5:
            classic_blocks(rest);
            break;
        default:
            identity(rest);
            break;
    }
    return 0;
}
