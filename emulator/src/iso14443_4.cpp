#include "emulator/iso14443_4.hpp"

#include <algorithm>
#include <stdexcept>

namespace emulator {

namespace {

constexpr std::uint8_t get_response = 0xC0;
constexpr std::uint8_t more_data = 0x61;

}  // namespace

Iso14443_4Card::Iso14443_4Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                               std::vector<std::uint8_t> ats)
    : Card(std::move(uid), atqa, sak), ats_(std::move(ats)) {
    // TL counts itself and bounds the rest: an ATS whose length byte disagrees with it would be
    // cut or padded by any reader.
    if (ats_.empty() || ats_[0] != ats_.size() || ats_.size() > max_response)
        throw std::invalid_argument("an ATS starts with its own length and fits one reply");
}

void Iso14443_4Card::end_session() {
    response_size_ = sent_ = 0;
    application_end_session();
}

Reply Iso14443_4Card::rats(std::uint8_t) {
    if (state() != State::Active) return Reply::fail(Status::NotSupported);
    set_state(State::Protocol);
    return Reply::ok({ats_.begin(), ats_.end()});
}

Reply Iso14443_4Card::deselect(std::uint8_t) {
    if (state() != State::Protocol) return Reply::fail(Status::NoCard);
    halt();
    return Reply::ok();
}

ReplyData Iso14443_4Card::next_part(std::size_t limit) noexcept {
    const std::size_t data_end = response_size_ - 2;
    // Room for the status word after the data of this part.
    const std::size_t n = std::min({data_end - sent_, limit, max_response - 2});
    ReplyData out(response_.begin() + static_cast<std::ptrdiff_t>(sent_),
                  response_.begin() + static_cast<std::ptrdiff_t>(sent_ + n));
    sent_ += n;
    const std::size_t left = data_end - sent_;
    if (left == 0) {
        out.append(std::span<const std::uint8_t>(response_.data() + data_end, 2));
        response_size_ = sent_ = 0;
    } else {
        out.append(std::array<std::uint8_t, 2>{more_data, static_cast<std::uint8_t>(left > 0xFF ? 0x00 : left)});
    }
    return out;
}

Reply Iso14443_4Card::apdu(std::span<const std::uint8_t> c) {
    if (state() != State::Protocol) return Reply::fail(Status::NoCard);
    if (c.size() == 5 && c[0] == 0x00 && c[1] == get_response && c[2] == 0 && c[3] == 0) {
        if (response_size_ == 0) return Reply::ok({0x69, 0x85});  // nothing left to fetch
        return Reply::ok(next_part(c[4] == 0 ? 256 : c[4]));
    }
    sent_ = 0;
    response_size_ = respond(c, std::span<std::uint8_t, max_apdu_response>(response_));
    if (response_size_ < 2) response_size_ = 0;  // an application always ends with a status word
    if (response_size_ <= max_response) {
        const ReplyData whole(response_.begin(), response_.begin() + static_cast<std::ptrdiff_t>(response_size_));
        response_size_ = 0;
        return Reply::ok(whole);
    }
    return Reply::ok(next_part(max_response - 2));
}

}  // namespace emulator
