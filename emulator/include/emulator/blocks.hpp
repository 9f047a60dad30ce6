// The ISO/IEC 14443-4 half-duplex block protocol as the emulated reader and its cards speak it:
// the protocol control byte of I-, R- and S-blocks, PPS, and the frame sizes that FSDI and FSCI
// stand for. A block here travels without its CRC, which the air adds; the frame sizes count it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emulator::blocks {

constexpr std::size_t crc_size = 2;
// The largest frame either side takes (FSDI or FSCI 8), CRC included, and so the largest block.
constexpr std::size_t max_frame = 256;
constexpr std::size_t max_block = max_frame - crc_size;

// PCB: b8 b7 tell the block apart (00 I, 10 R, 11 S), b2 is always 1.
constexpr std::uint8_t i_block = 0x02;
constexpr std::uint8_t r_ack = 0xA2;
constexpr std::uint8_t r_nak = 0xB2;
constexpr std::uint8_t s_deselect = 0xC2;
constexpr std::uint8_t s_wtx = 0xF2;
constexpr std::uint8_t block_number = 0x01;
constexpr std::uint8_t nad_following = 0x04;  // I-blocks only
constexpr std::uint8_t cid_following = 0x08;
constexpr std::uint8_t chaining = 0x10;  // I-blocks; in an R-block the same bit says NAK
// PPS request: PPSS is D0 with the CID; PPS0 says whether PPS1 follows.
constexpr std::uint8_t pps_start = 0xD0;
constexpr std::uint8_t pps0_without_pps1 = 0x01;
constexpr std::uint8_t pps0_with_pps1 = 0x11;
// The WTXM of an S(WTX) is its six low bits (the two above are the power level indication).
constexpr std::uint8_t wtxm_mask = 0x3F;
constexpr std::uint8_t max_wtxm = 59;

enum class Kind { I, R, S, Invalid };

constexpr Kind kind_of(std::uint8_t pcb) noexcept {
    if ((pcb & 0xE2) == 0x02) return Kind::I;  // 000x xx1x, b6 0
    if ((pcb & 0xE6) == 0xA2) return Kind::R;  // 101x x01x
    if ((pcb & 0xC7) == 0xC2) return Kind::S;  // 11xx x010
    return Kind::Invalid;
}

// FSDI and FSCI to bytes (ISO/IEC 14443-4); the values above 8 (RFU, or sizes past 256 in later
// editions) are taken as 8: nothing here buffers a longer frame.
constexpr std::size_t frame_size(unsigned index) noexcept {
    constexpr std::array<std::size_t, 9> sizes{16, 24, 32, 40, 48, 64, 96, 128, 256};
    return sizes[index < sizes.size() ? index : sizes.size() - 1];
}

// The INF bytes one block of a frame size carries: less the PCB, the CID if any, and the CRC.
constexpr std::size_t inf_room(std::size_t frame_size, bool with_cid) noexcept {
    return frame_size - 1 - (with_cid ? 1 : 0) - crc_size;
}

}  // namespace emulator::blocks
