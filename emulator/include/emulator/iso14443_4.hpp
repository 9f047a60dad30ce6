// What every ISO/IEC 14443-4 card does below its application: RATS answered with its ATS, the
// PROTOCOL state, DESELECT, and responses longer than one reply frame handed out in parts. A
// card of the protocol derives from this class and answers whole APDUs.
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
    Reply apdu(std::span<const std::uint8_t> command) final;
    Reply deselect(std::uint8_t cid) final;

    // A reply frame carries at most this much of a response APDU, its status word included.
    static constexpr std::size_t max_response = ReplyData::capacity;

  protected:
    // The application's answer to one command APDU: the response data and status word. A
    // response longer than a frame goes out in parts: the first with 61 XX (XX bytes remain, 00
    // for 256 or more), the rest for GET RESPONSE (00 C0 00 00 Le), as ISO/IEC 7816-4 chains them.
    // It writes into `out` (room for 256 bytes and the status word) and returns how many bytes it
    // wrote; nothing is allocated while the card runs.
    static constexpr std::size_t max_apdu_response = 258;
    virtual std::size_t respond(std::span<const std::uint8_t> command,
                                std::span<std::uint8_t, max_apdu_response> out) = 0;
    // Forget what the application's session set up (a selected file, a command in progress).
    virtual void application_end_session() {}
    void end_session() final;

  private:
    ReplyData next_part(std::size_t limit) noexcept;

    std::vector<std::uint8_t> ats_;
    // The last response: its data from `sent_` on is what a response too long for its frame
    // still has to send, its status word at the end.
    std::array<std::uint8_t, max_apdu_response> response_{};
    std::size_t response_size_ = 0;
    std::size_t sent_ = 0;
};

}  // namespace emulator
