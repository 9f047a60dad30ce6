#include "emulator/desfire.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <cardimage/image.hpp>
#include <cardrules/card_types.hpp>

namespace emulator {

namespace {

constexpr std::uint8_t native_class = 0x90;
constexpr std::uint8_t get_version = 0x60;
constexpr std::uint8_t additional_frame = 0xAF;
// Native status codes, sent as SW2 after 91.
constexpr std::uint8_t operation_ok = 0x00;
constexpr std::uint8_t illegal_command = 0x1C;
constexpr std::uint8_t length_error = 0x7E;
// Where each GetVersion frame starts, and where the production frame holds the UID.
constexpr std::array<std::size_t, 4> frame_starts{0, 7, 14, 28};
constexpr std::size_t production_uid = 14;

std::vector<std::uint8_t> version_or_default(std::vector<std::uint8_t> version, const std::vector<std::uint8_t>& uid) {
    if (!version.empty()) {
        if (version.size() != frame_starts.back()) throw std::invalid_argument("a GetVersion answer has 28 bytes");
        return version;
    }
    const auto& r = cardrules::row(cardrules::CardType::Desfire);
    version.assign(r.native_version.begin(),
                   r.native_version.begin() + static_cast<std::ptrdiff_t>(r.native_version_size));
    std::copy_n(uid.begin(), std::min<std::size_t>(uid.size(), 7), version.begin() + production_uid);
    return version;
}

constexpr ReplyData native_status(std::uint8_t code) noexcept { return {0x91, code}; }

}  // namespace

DesfireCard::DesfireCard(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                         std::vector<std::uint8_t> ndef_file, std::vector<bool> known_bytes,
                         std::vector<std::uint8_t> ats, std::vector<std::uint8_t> version)
    : Type4Card(uid, atqa, sak, std::move(ndef_file), std::move(known_bytes), std::move(ats),
                cardrules::CardType::Desfire),
      version_(version_or_default(std::move(version), uid)) {}

void DesfireCard::application_end_session() {
    version_frame_ = 0;
    Type4Card::application_end_session();
}

std::size_t DesfireCard::respond(std::span<const std::uint8_t> c, std::span<std::uint8_t, max_apdu_response> out) {
    if (c.empty() || c[0] != native_class) {
        version_frame_ = 0;
        return Type4Card::respond(c, out);
    }
    const ReplyData answer = native(c);
    std::copy(answer.begin(), answer.end(), out.begin());
    return answer.size();
}

// A wrapped native command: 90 INS 00 00 [Lc data] 00. Only GetVersion and its further frames
// are modelled; any other native command is refused as the card refuses an unknown one.
ReplyData DesfireCard::native(std::span<const std::uint8_t> c) {
    const bool wrapped = c.size() >= 5 && c[2] == 0x00 && c[3] == 0x00 &&
                         (c.size() == 5 ? c[4] == 0x00 : c.size() == 6u + c[4] && c.back() == 0x00);
    if (!wrapped) return {0x67, 0x00};
    const std::uint8_t command = c[1];
    const bool carries_data = c.size() > 5;
    if (command == get_version && !carries_data) {
        version_frame_ = 0;
    } else if (command != additional_frame || version_frame_ == 0) {
        version_frame_ = 0;
        return native_status(command == get_version ? length_error : illegal_command);
    } else if (carries_data) {
        version_frame_ = 0;
        return native_status(length_error);
    }
    const auto first = version_.begin() + static_cast<std::ptrdiff_t>(frame_starts[version_frame_]);
    const auto last = version_.begin() + static_cast<std::ptrdiff_t>(frame_starts[version_frame_ + 1]);
    ReplyData out(first, last);
    ++version_frame_;
    const bool done = version_frame_ + 1 == frame_starts.size();
    if (done) version_frame_ = 0;
    out.append(native_status(done ? operation_ok : additional_frame));
    return out;
}

cardimage::Image DesfireCard::snapshot() const {
    cardimage::Image image = Type4Card::snapshot();
    image.version = version_;
    return image;
}

}  // namespace emulator
