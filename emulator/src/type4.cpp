#include "emulator/type4.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <cardimage/image.hpp>
#include <cardrules/ndef.hpp>

#include "emulator/timing.hpp"

namespace emulator {

namespace {

namespace ndef = cardrules::ndef;

constexpr auto& ndef_application = ndef::type4_application;
constexpr std::uint16_t cc_file = ndef::type4_container_file, ndef_file_id = ndef::type4_ndef_file;

constexpr ReplyData sw(std::uint8_t sw1, std::uint8_t sw2) noexcept { return {sw1, sw2}; }
const ReplyData ok_sw{0x90, 0x00};

std::vector<std::uint8_t> ats_or_default(std::vector<std::uint8_t> ats, cardrules::CardType type) {
    if (!ats.empty()) return ats;
    const auto fallback = cardrules::row(type).ats.span();
    return {fallback.begin(), fallback.end()};
}

}  // namespace

Type4Card::Type4Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                     std::vector<std::uint8_t> ndef_file, std::vector<bool> known_bytes, std::vector<std::uint8_t> ats,
                     cardrules::CardType type)
    : Iso14443_4Card(std::move(uid), atqa, sak, ats_or_default(std::move(ats), type)),
      ndef_(std::move(ndef_file)),
      type_(type) {
    if (ndef_.size() < 2 || ndef_.size() > 0x7FFF) throw std::invalid_argument("an NDEF file holds 2 to 32767 bytes");
    set_known(std::move(known_bytes), ndef_.size());
    // Mapping version 2.0, the NDEF file free to read and write.
    ndef::Type4Container cc;
    cc.version = 0x20;
    cc.max_read = max_le;
    cc.max_write = max_lc;
    cc.ndef_file.file_id = ndef_file_id;
    cc.ndef_file.max_size = static_cast<std::uint32_t>(ndef_.size());
    cc_ = ndef::encode_type4_container(cc);
}

void Type4Card::application_end_session() { selected_ = Selected::None; }

std::size_t Type4Card::respond(std::span<const std::uint8_t> c, std::span<std::uint8_t, max_apdu_response> out) {
    const auto answer = [&]() -> ReplyData {
        if (c.size() < 4) return sw(0x67, 0x00);
        if (c[0] != 0x00) return sw(0x6E, 0x00);
        switch (c[1]) {
            case 0xA4:
                return select(c);
            case 0xB0:
                return read_binary(c);
            case 0xD6:
                return update_binary(c);
            default:
                return sw(0x6D, 0x00);
        }
    }();
    std::copy(answer.begin(), answer.end(), out.begin());
    return answer.size();
}

ReplyData Type4Card::select(std::span<const std::uint8_t> c) {
    if (c.size() < 5) return sw(0x67, 0x00);
    const std::size_t lc = c[4];
    const bool by_name = c[2] == 0x04 && c[3] == 0x00;
    const bool by_id = c[2] == 0x00 && c[3] == 0x0C;
    if (!by_name && !by_id) return sw(0x6A, 0x86);
    // A SELECT by name may carry Le after its data; a SELECT of a file has none.
    if (c.size() != 5 + lc && !(by_name && c.size() == 6 + lc)) return sw(0x67, 0x00);
    const auto data = c.subspan(5, lc);
    if (by_name) {
        if (!std::equal(data.begin(), data.end(), ndef_application.begin(), ndef_application.end()))
            return sw(0x6A, 0x82);
        selected_ = Selected::Application;
        return ok_sw;
    }
    if (lc != 2) return sw(0x67, 0x00);
    if (selected_ == Selected::None) return sw(0x6A, 0x82);
    const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    if (id == cc_file)
        selected_ = Selected::Cc;
    else if (id == ndef_file_id)
        selected_ = Selected::Ndef;
    else
        return sw(0x6A, 0x82);
    return ok_sw;
}

ReplyData Type4Card::read_binary(std::span<const std::uint8_t> c) {
    if (c.size() != 5) return sw(0x67, 0x00);
    if (selected_ != Selected::Cc && selected_ != Selected::Ndef) return sw(0x6A, 0x82);
    const std::span<const std::uint8_t> file = selected_ == Selected::Cc ? std::span<const std::uint8_t>(cc_) : ndef_;
    const std::size_t offset = static_cast<std::size_t>(c[2]) << 8 | c[3];
    const std::size_t le = c[4] == 0 ? 256 : c[4];
    if (le > max_le) return sw(0x67, 0x00);
    if ((c[2] & 0x80) || offset >= file.size()) return sw(0x6B, 0x00);
    const std::size_t n = std::min(le, file.size() - offset);
    // Bytes of the NDEF file the image never held are not served as if they were data.
    if (selected_ == Selected::Ndef && !known(offset, n)) return sw(0x69, 0x82);
    ReplyData out(file.begin() + static_cast<std::ptrdiff_t>(offset),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    // Fewer bytes than asked for: ISO/IEC 7816-4 warns that the end of the file came first.
    out.append(n < le ? sw(0x62, 0x82) : ok_sw);
    return out;
}

ReplyData Type4Card::update_binary(std::span<const std::uint8_t> c) {
    if (c.size() < 5 || c[4] == 0 || c.size() != 5 + static_cast<std::size_t>(c[4])) return sw(0x67, 0x00);
    const std::size_t lc = c[4];
    if (lc > max_lc) return sw(0x67, 0x00);
    if (selected_ == Selected::Cc) return sw(0x69, 0x82);  // the capability container is read-only
    if (selected_ != Selected::Ndef) return sw(0x6A, 0x82);
    const std::size_t offset = static_cast<std::size_t>(c[2]) << 8 | c[3];
    if ((c[2] & 0x80) || offset + lc > ndef_.size()) return sw(0x6B, 0x00);
    const auto data = c.subspan(5, lc);
    const auto at = ndef_.begin() + static_cast<std::ptrdiff_t>(offset);
    if (!std::equal(data.begin(), data.end(), at) || !known(offset, lc)) {
        std::copy(data.begin(), data.end(), at);
        mark_known(offset, lc);
        changed();
    }
    // The card programs the pages whether or not their bytes change; a long update outlasts the
    // frame waiting time of the default ATS and the card asks for more with S(WTX).
    takes(timing::type4_update_us(offset, lc));
    return ok_sw;
}

cardimage::Image Type4Card::snapshot() const { return image_of(type_, ndef_); }

}  // namespace emulator
