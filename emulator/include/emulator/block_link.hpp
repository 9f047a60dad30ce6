// The reader's half of the ISO/IEC 14443-4 block protocol: a whole APDU from the host goes to the
// card in I-blocks, chained when it does not fit the card's FSC, and the card's response comes
// back in I-blocks that the reader fetches with R(ACK) and puts together; S(WTX) requests are
// answered with the same WTXM. Every block that passes is kept for the timing model and the air
// capture. Buffers are fixed in size: nothing is allocated per block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "emulator/card.hpp"
#include "emulator/iso14443_4.hpp"
#include "emulator/timing.hpp"

namespace emulator {

class BlockLink {
  public:
    static constexpr std::size_t max_response = Iso14443_4Card::max_apdu_response;

    // After an ATS: the frame sizes and the CID that RATS and the ATS agreed on. The reader's
    // block number starts at 0.
    void start(std::span<const std::uint8_t> ats, std::uint8_t rats_param) noexcept;

    // The APDU to the card; its whole response into `response`. None when the card broke the
    // protocol or fell silent.
    std::optional<std::size_t> transceive(Card& card, std::span<const std::uint8_t> apdu,
                                          std::span<std::uint8_t, max_response> response);
    // S(DESELECT): true when the card answered it.
    bool deselect(Card& card);

    std::size_t fsd() const noexcept { return fsd_; }
    std::size_t fsc() const noexcept { return fsc_; }
    bool uses_cid() const noexcept { return use_cid_; }
    // The blocks of the last transceive or deselect, in the order they passed.
    std::span<const AirBlock> log() const noexcept { return {records_.data(), records_used_}; }
    void clear_log() noexcept { records_used_ = pool_used_ = 0; }

  private:
    // Sends one block and keeps it and the card's answer; the answer's bytes, or none when the
    // card kept silent or the log is full.
    std::optional<std::span<const std::uint8_t>> exchange(Card& card, std::span<const std::uint8_t> block,
                                                          double window_us);
    // The same, answering the card's S(WTX) requests until it sends something else.
    std::optional<std::span<const std::uint8_t>> exchange_through_wtx(Card& card, std::span<const std::uint8_t> block);
    bool keep(bool from_card, std::span<const std::uint8_t> bytes, double work_us, double window_us);
    // A block of this PCB (with the CID when the link uses one) and INF into out_; its size.
    std::span<const std::uint8_t> make(std::uint8_t pcb, std::span<const std::uint8_t> inf);
    // The card's block past its PCB and CID; none when it is not addressed as the reader's are.
    std::optional<std::span<const std::uint8_t>> inf_of(std::span<const std::uint8_t> block) const noexcept;

    std::size_t fsd_ = blocks::frame_size(5);
    std::size_t fsc_ = blocks::frame_size(2);
    bool use_cid_ = false;
    std::uint8_t cid_ = 0;
    double fwt_us_ = 0;
    std::uint8_t number_ = 0;

    std::array<std::uint8_t, blocks::max_block> out_{};
    std::array<std::uint8_t, blocks::max_block> in_{};
    // Chained parts both ways of the longest APDU and response, their R(ACK)s, and the S(WTX)
    // pairs of a card that takes its time, with room to spare.
    static constexpr std::size_t max_records = 256;
    static constexpr std::size_t pool_size = 4096;
    std::array<AirBlock, max_records> records_{};
    std::size_t records_used_ = 0;
    std::array<std::uint8_t, pool_size> pool_{};
    std::size_t pool_used_ = 0;
};

}  // namespace emulator
