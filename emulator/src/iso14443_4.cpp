#include "emulator/iso14443_4.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cardrules/ats.hpp>

#include "emulator/timing.hpp"

namespace emulator {

namespace {

namespace ats = cardrules::ats;
using blocks::Kind;

constexpr std::uint8_t r_block_is_nak = blocks::chaining;

// Whether TA(1) declares the divisors a PPS1 asks for (DSI in bits 4 and 3, DRI in bits 2 and 1;
// 0 is D = 1, which every card takes).
bool divisors_declared(std::uint8_t ta1, std::uint8_t pps1) noexcept {
    const unsigned dsi = (pps1 >> 2) & 0x03u, dri = pps1 & 0x03u;
    const bool ds = dsi == 0 || (ta1 & (0x10u << (dsi - 1)));
    const bool dr = dri == 0 || (ta1 & (0x01u << (dri - 1)));
    return ds && dr && (!(ta1 & ats::ta_same_divisor) || dsi == dri);
}

}  // namespace

Iso14443_4Card::Iso14443_4Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                               std::vector<std::uint8_t> ats)
    : Card(std::move(uid), atqa, sak), ats_(std::move(ats)) {
    // TL counts itself and bounds the rest: an ATS whose length byte disagrees with it would be
    // cut or padded by any reader.
    if (ats_.empty() || ats_[0] != ats_.size() || ats_.size() > ReplyData::capacity)
        throw std::invalid_argument("an ATS starts with its own length and fits one reply");
    fsc_ = blocks::frame_size(ats::frame_size_integer(ats_));
    fwt_us_ = timing::frame_waiting_us(ats::frame_waiting_integer(ats_));
    tc1_ = ats::interface_byte(ats_, ats::tc_present).value_or(0);
    ta1_ = ats::interface_byte(ats_, ats::ta_present).value_or(0);
}

void Iso14443_4Card::end_session() {
    fsd_ = 0;
    cid_ = 0;
    pps_allowed_ = false;
    number_ = 1;
    with_cid_ = false;
    phase_ = Phase::Receiving;
    command_size_ = response_size_ = sent_ = last_size_ = 0;
    command_too_long_ = false;
    work_us_ = work_left_us_ = 0;
    application_end_session();
}

Reply Iso14443_4Card::rats(std::uint8_t param) {
    if (state() != State::Active) return Reply::fail(Status::NotSupported);
    end_session();
    set_state(State::Protocol);
    fsd_ = blocks::frame_size(param >> 4);
    // A card that takes no CID ignores the one RATS assigns and answers blocks without it.
    cid_ = (tc1_ & ats::tc_cid) ? static_cast<std::uint8_t>(param & 0x0F) : 0;
    pps_allowed_ = true;
    return Reply::ok({ats_.begin(), ats_.end()});
}

BlockAnswer Iso14443_4Card::block(std::span<const std::uint8_t> in, BlockOut out) {
    // A frame longer than the card's FSC, or one it cannot read, is not a block to it: it keeps
    // listening, as ISO/IEC 14443-4 has a card do with every invalid block.
    if (state() != State::Protocol || in.empty() || in.size() > fsc_ - blocks::crc_size) return {};
    const std::uint8_t pcb = in[0];
    if (pps_allowed_ && (pcb & 0xF0) == blocks::pps_start) return pps(in, out);
    pps_allowed_ = false;
    const Kind kind = blocks::kind_of(pcb);
    if (kind == Kind::Invalid) return {};
    std::size_t at = 1;
    const bool has_cid = pcb & blocks::cid_following;
    if (has_cid) {
        // The power level indication in the CID byte's upper bits is the reader's business.
        if (!(tc1_ & ats::tc_cid) || in.size() < 2 || (in[1] & 0x0F) != cid_) return {};
        ++at;
    } else if (cid_ != 0) {
        return {};  // a card given a CID other than 0 answers only blocks that carry it
    }
    if (kind == Kind::I && (pcb & blocks::nad_following)) {
        // No application here is addressed by NAD: the byte is passed over where the ATS says
        // the card takes one, and the block ignored where it says not.
        if (!(tc1_ & ats::tc_nad) || in.size() <= at) return {};
        ++at;
    }
    with_cid_ = has_cid;
    const auto inf = in.subspan(at);
    switch (kind) {
        case Kind::I:
            return i_block(inf, pcb & blocks::chaining, out);
        case Kind::R:
            return r_block(pcb, out);
        default:
            return s_block(pcb, inf, out);
    }
}

// The reader keeps 106 kbit/s and sends no PPS of its own (the reader's commands have none), but
// a card must take one as the first block after its ATS and at no other time: PPSS (D0 with the
// CID), PPS0 (11 when PPS1 follows, 01 when not), PPS1 (DSI, DRI); its answer is PPSS. Divisors
// its TA(1) does not declare get no answer, nor does a PPS later on.
BlockAnswer Iso14443_4Card::pps(std::span<const std::uint8_t> in, BlockOut out) {
    pps_allowed_ = false;
    if ((in[0] & 0x0F) != cid_ || in.size() < 2) return {};
    const bool plain = in[1] == blocks::pps0_without_pps1 && in.size() == 2;
    const bool with_rates =
        in[1] == blocks::pps0_with_pps1 && in.size() == 3 && (in[2] & 0xF0) == 0 && divisors_declared(ta1_, in[2]);
    if (!plain && !with_rates) return {};
    out[0] = in[0];
    return {1, 0};
}

BlockAnswer Iso14443_4Card::i_block(std::span<const std::uint8_t> inf, bool chained, BlockOut out) {
    number_ ^= blocks::block_number;  // every I-block toggles the card's block number
    if (phase_ != Phase::Receiving) {
        // The reader sends a new command instead of fetching the rest: the response is dropped.
        phase_ = Phase::Receiving;
        response_size_ = sent_ = 0;
    }
    const std::size_t room = command_.size() - command_size_;
    if (inf.size() > room) command_too_long_ = true;
    const std::size_t n = std::min(inf.size(), room);
    std::copy_n(inf.begin(), n, command_.begin() + static_cast<std::ptrdiff_t>(command_size_));
    command_size_ += n;
    if (chained) return send(static_cast<std::uint8_t>(blocks::r_ack | number_), {}, 0, out);
    return answer_command(out);
}

BlockAnswer Iso14443_4Card::answer_command(BlockOut out) {
    work_us_ = 0;
    if (command_too_long_) {
        response_[0] = 0x67;  // wrong length: no application takes more than a short APDU
        response_[1] = 0x00;
        response_size_ = 2;
    } else {
        response_size_ = respond(std::span<const std::uint8_t>(command_.data(), command_size_),
                                 std::span<std::uint8_t, max_apdu_response>(response_));
        response_size_ = std::min(response_size_, response_.size());
    }
    command_size_ = 0;
    command_too_long_ = false;
    sent_ = 0;
    work_left_us_ = work_us_;
    if (work_us_ <= fwt_us_) return next_response_block(work_us_, out);
    return ask_for_time(fwt_us_, out);
}

// The card works through half the time it has been granted, then asks for enough frame waiting
// times to finish (WTXM, at most 59 of them) and goes on working once the reader agrees.
BlockAnswer Iso14443_4Card::ask_for_time(double window_us, BlockOut out) {
    const double worked = window_us / 2;
    work_left_us_ -= worked;
    const double needed = std::ceil(work_left_us_ / fwt_us_);
    wtxm_ = static_cast<std::uint8_t>(std::clamp(needed, 1.0, double{blocks::max_wtxm}));
    phase_ = Phase::Waiting;
    const std::array<std::uint8_t, 1> inf{wtxm_};
    return send(blocks::s_wtx, inf, worked, out);
}

BlockAnswer Iso14443_4Card::next_response_block(double work_us, BlockOut out) {
    const std::size_t n = std::min(response_size_ - sent_, blocks::inf_room(fsd_, with_cid_));
    const bool more = sent_ + n < response_size_;
    const auto inf = std::span<const std::uint8_t>(response_.data() + sent_, n);
    sent_ += n;
    phase_ = more ? Phase::SendingResponse : Phase::Receiving;
    return send(static_cast<std::uint8_t>(blocks::i_block | number_ | (more ? blocks::chaining : 0)), inf, work_us,
                out);
}

BlockAnswer Iso14443_4Card::r_block(std::uint8_t pcb, BlockOut out) {
    const std::uint8_t number = pcb & blocks::block_number;
    if (number == number_) {
        // The reader did not get the card's last block: it goes again.
        if (last_size_ == 0) return {};
        std::copy_n(last_.begin(), last_size_, out.begin());
        return {last_size_, 0};
    }
    if (pcb & r_block_is_nak) return send(static_cast<std::uint8_t>(blocks::r_ack | number_), {}, 0, out);
    if (phase_ != Phase::SendingResponse) return {};  // an acknowledgement of nothing sent
    number_ ^= blocks::block_number;
    return next_response_block(0, out);
}

BlockAnswer Iso14443_4Card::s_block(std::uint8_t pcb, std::span<const std::uint8_t> inf, BlockOut out) {
    if (pcb == blocks::s_wtx || pcb == (blocks::s_wtx | blocks::cid_following)) {
        // The reader's S(WTX) response must give back the WTXM asked for.
        if (phase_ != Phase::Waiting || inf.size() != 1 || (inf[0] & blocks::wtxm_mask) != wtxm_) return {};
        const double window = wtxm_ * fwt_us_;
        if (work_left_us_ > window) return ask_for_time(window, out);
        const double rest = work_left_us_;
        work_left_us_ = 0;
        return next_response_block(rest, out);
    }
    if ((pcb & ~blocks::cid_following) != blocks::s_deselect || !inf.empty()) return {};
    const BlockAnswer answer = send(blocks::s_deselect, {}, 0, out);
    halt();
    return answer;
}

BlockAnswer Iso14443_4Card::send(std::uint8_t pcb, std::span<const std::uint8_t> inf, double work_us, BlockOut out) {
    std::size_t n = 0;
    out[n++] = with_cid_ ? static_cast<std::uint8_t>(pcb | blocks::cid_following) : pcb;
    if (with_cid_) out[n++] = cid_;
    std::copy(inf.begin(), inf.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    n += inf.size();
    std::copy_n(out.begin(), n, last_.begin());
    last_size_ = n;
    return {n, work_us};
}

}  // namespace emulator
