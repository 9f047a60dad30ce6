#include "emulator/block_link.hpp"

#include <algorithm>

#include <cardrules/ats.hpp>

namespace emulator {

namespace {

namespace ats = cardrules::ats;
using blocks::Kind;

std::uint8_t pcb_without_cid(std::uint8_t pcb) noexcept {
    return static_cast<std::uint8_t>(pcb & ~blocks::cid_following);
}

}  // namespace

void BlockLink::start(std::span<const std::uint8_t> ats, std::uint8_t rats_param) noexcept {
    fsd_ = blocks::frame_size(rats_param >> 4);
    fsc_ = blocks::frame_size(ats::frame_size_integer(ats));
    cid_ = rats_param & 0x0F;
    // CID 0 may go unsaid, and a card that takes no CID answers only blocks without one.
    use_cid_ = cid_ != 0 && (ats::interface_byte(ats, ats::tc_present).value_or(0) & ats::tc_cid);
    fwt_us_ = timing::frame_waiting_us(ats::frame_waiting_integer(ats));
    number_ = 0;
}

std::optional<std::size_t> BlockLink::transceive(Card& card, std::span<const std::uint8_t> apdu,
                                                 std::span<std::uint8_t, max_response> response) {
    const std::size_t room = blocks::inf_room(fsc_, use_cid_);
    std::size_t sent = 0;
    std::optional<std::span<const std::uint8_t>> answer;
    for (;;) {
        const std::size_t n = std::min(apdu.size() - sent, room);
        const bool more = sent + n < apdu.size();
        const auto pcb = static_cast<std::uint8_t>(blocks::i_block | number_ | (more ? blocks::chaining : 0));
        answer = exchange_through_wtx(card, make(pcb, apdu.subspan(sent, n)));
        sent += n;
        if (!answer || !inf_of(*answer)) return std::nullopt;
        if (!more) break;
        // The card takes each part with an R(ACK) of the part's block number; the next part goes
        // with the number toggled.
        if (pcb_without_cid((*answer)[0]) != (blocks::r_ack | number_)) return std::nullopt;
        number_ ^= blocks::block_number;
    }
    std::size_t size = 0;
    for (;;) {
        const std::uint8_t pcb = (*answer)[0];
        const auto inf = inf_of(*answer);
        if (blocks::kind_of(pcb) != Kind::I || (pcb & blocks::block_number) != number_ || !inf) return std::nullopt;
        if (inf->size() > response.size() - size) return std::nullopt;
        std::copy(inf->begin(), inf->end(), response.begin() + static_cast<std::ptrdiff_t>(size));
        size += inf->size();
        number_ ^= blocks::block_number;
        if (!(pcb & blocks::chaining)) return size;
        // The card chains its response: each part is fetched with an R(ACK) of the toggled number.
        answer = exchange_through_wtx(card, make(static_cast<std::uint8_t>(blocks::r_ack | number_), {}));
        if (!answer) return std::nullopt;
    }
}

bool BlockLink::deselect(Card& card) {
    // Answered at the card's frame delay time, as the timing model has always counted it.
    const auto answer = exchange(card, make(blocks::s_deselect, {}), timing::reply_delay_us);
    return answer && inf_of(*answer) && inf_of(*answer)->empty() && pcb_without_cid((*answer)[0]) == blocks::s_deselect;
}

std::optional<std::span<const std::uint8_t>> BlockLink::exchange_through_wtx(Card& card,
                                                                             std::span<const std::uint8_t> block) {
    auto answer = exchange(card, block, fwt_us_);
    while (answer && pcb_without_cid((*answer)[0]) == blocks::s_wtx) {
        const auto inf = inf_of(*answer);
        if (!inf || inf->size() != 1) return std::nullopt;
        const std::uint8_t wtxm = (*inf)[0] & blocks::wtxm_mask;
        if (wtxm == 0 || wtxm > blocks::max_wtxm) return std::nullopt;
        // The same WTXM back; the card then has that many frame waiting times for its next block.
        const std::array<std::uint8_t, 1> back{wtxm};
        answer = exchange(card, make(blocks::s_wtx, back), wtxm * fwt_us_);
    }
    return answer;
}

std::optional<std::span<const std::uint8_t>> BlockLink::exchange(Card& card, std::span<const std::uint8_t> block,
                                                                 double window_us) {
    if (!keep(false, block, 0, 0)) return std::nullopt;
    const BlockAnswer answer = card.block(block, in_);
    // Silence, or a frame longer than the reader's FSD, which it cannot take.
    if (answer.size == 0 || answer.size > fsd_ - blocks::crc_size) return std::nullopt;
    const std::span<const std::uint8_t> bytes(in_.data(), answer.size);
    if (!keep(true, bytes, answer.work_us, window_us)) return std::nullopt;
    return bytes;
}

bool BlockLink::keep(bool from_card, std::span<const std::uint8_t> bytes, double work_us, double window_us) {
    if (records_used_ == records_.size() || bytes.size() > pool_.size() - pool_used_) return false;
    std::copy(bytes.begin(), bytes.end(), pool_.begin() + static_cast<std::ptrdiff_t>(pool_used_));
    records_[records_used_++] = {from_card, {pool_.data() + pool_used_, bytes.size()}, work_us, window_us};
    pool_used_ += bytes.size();
    return true;
}

std::span<const std::uint8_t> BlockLink::make(std::uint8_t pcb, std::span<const std::uint8_t> inf) {
    std::size_t n = 0;
    out_[n++] = use_cid_ ? static_cast<std::uint8_t>(pcb | blocks::cid_following) : pcb;
    if (use_cid_) out_[n++] = cid_;
    std::copy(inf.begin(), inf.end(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return {out_.data(), n + inf.size()};
}

std::optional<std::span<const std::uint8_t>> BlockLink::inf_of(std::span<const std::uint8_t> block) const noexcept {
    if (block.empty() || blocks::kind_of(block[0]) == Kind::Invalid) return std::nullopt;
    const bool has_cid = block[0] & blocks::cid_following;
    if (has_cid != use_cid_) return std::nullopt;
    if (has_cid && (block.size() < 2 || (block[1] & 0x0F) != cid_)) return std::nullopt;
    // The reader sends no NAD, so a card's block with one answers nothing it asked.
    if (blocks::kind_of(block[0]) == Kind::I && (block[0] & blocks::nad_following)) return std::nullopt;
    return block.subspan(has_cid ? 2 : 1);
}

}  // namespace emulator
