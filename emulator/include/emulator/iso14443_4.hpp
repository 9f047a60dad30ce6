// What every ISO/IEC 14443-4 card does below its application: RATS answered with its ATS, PPS
// right after it, the PROTOCOL state and the half-duplex block protocol (I-block chaining both
// ways, R(ACK) and R(NAK), S(WTX) while the application works past the frame waiting time,
// S(DESELECT)). A card of the protocol derives from this class and answers whole APDUs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/card.hpp"

namespace emulator {

class Iso14443_4Card : public Card {
  public:
    // ats: its length byte first, as RATS answers it.
    Iso14443_4Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> ats);

    std::span<const std::uint8_t> ats() const noexcept { return ats_; }

    Reply rats(std::uint8_t param) final;
    BlockAnswer block(std::span<const std::uint8_t> in, BlockOut out) final;

    // The longest command APDU the card takes (a short APDU: header, Lc, 255 bytes, Le), and the
    // longest response (256 bytes and the status word).
    static constexpr std::size_t max_apdu_command = 261;
    static constexpr std::size_t max_apdu_response = 258;
    // The card's frame size (from its ATS) and the reader's (from the RATS parameter), in bytes.
    std::size_t fsc() const noexcept { return fsc_; }
    std::size_t fsd() const noexcept { return fsd_; }
    // The frame waiting time its ATS declares.
    double frame_waiting_us() const noexcept { return fwt_us_; }

  protected:
    // The application's answer to one whole command APDU: the response data and status word,
    // written into `out`; returns how many bytes it wrote. Nothing is allocated while the card runs.
    virtual std::size_t respond(std::span<const std::uint8_t> command,
                                std::span<std::uint8_t, max_apdu_response> out) = 0;
    // Said by respond(): how long the command takes the card (EEPROM programming, say). Past the
    // frame waiting time the card asks the reader for more time with S(WTX) until it is done.
    void takes(double us) noexcept { work_us_ = us; }
    // Forget what the application's session set up (a selected file, a command in progress).
    virtual void application_end_session() {}
    void end_session() final;

  private:
    enum class Phase { Receiving, SendingResponse, Waiting };

    BlockAnswer pps(std::span<const std::uint8_t> in, BlockOut out);
    BlockAnswer i_block(std::span<const std::uint8_t> inf, bool chained, BlockOut out);
    BlockAnswer r_block(std::uint8_t pcb, BlockOut out);
    BlockAnswer s_block(std::uint8_t pcb, std::span<const std::uint8_t> inf, BlockOut out);
    // The application has its command: its response goes out at once or after S(WTX).
    BlockAnswer answer_command(BlockOut out);
    BlockAnswer ask_for_time(double worked_us, BlockOut out);
    BlockAnswer next_response_block(double work_us, BlockOut out);
    // Writes a block of this PCB (the CID added when the reader's block had one) and keeps it
    // for a retransmission.
    BlockAnswer send(std::uint8_t pcb, std::span<const std::uint8_t> inf, double work_us, BlockOut out);

    std::vector<std::uint8_t> ats_;
    std::size_t fsc_;
    double fwt_us_;
    std::uint8_t tc1_;  // from the ATS, 0 when absent
    std::uint8_t ta1_;

    // Set by RATS.
    std::size_t fsd_ = 0;
    std::uint8_t cid_ = 0;
    bool pps_allowed_ = false;  // only the first block after the ATS may be a PPS request
    std::uint8_t number_ = 1;   // the card's block number
    bool with_cid_ = false;     // the reader's last block carried the CID: answers carry it too
    Phase phase_ = Phase::Receiving;

    std::array<std::uint8_t, max_apdu_command> command_{};
    std::size_t command_size_ = 0;
    bool command_too_long_ = false;
    std::array<std::uint8_t, max_apdu_response> response_{};
    std::size_t response_size_ = 0;
    std::size_t sent_ = 0;
    double work_us_ = 0;       // the command's, as the application said
    double work_left_us_ = 0;  // while S(WTX) is out
    std::uint8_t wtxm_ = 0;
    std::array<std::uint8_t, blocks::max_block> last_{};
    std::size_t last_size_ = 0;
};

}  // namespace emulator
