// A DESFire-like card: ISO/IEC 14443-4, an NDEF application by the NFC Forum Type 4 mapping, and
// the native GetVersion command wrapped in ISO/IEC 7816-4 (CLA 90, the native code as INS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/type4.hpp"

namespace emulator {

class DesfireCard final : public Type4Card {
  public:
    // ndef_file and known_bytes as for Type4Card; ats empty for the row's; version the three
    // GetVersion frames (7, 7 and 14 bytes; empty for the row's, with this card's UID in the
    // third).
    DesfireCard(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak,
                std::vector<std::uint8_t> ndef_file, std::vector<bool> known_bytes = {},
                std::vector<std::uint8_t> ats = {}, std::vector<std::uint8_t> version = {});

    const std::vector<std::uint8_t>& version() const noexcept { return version_; }
    cardimage::Image snapshot() const override;

  protected:
    std::size_t respond(std::span<const std::uint8_t> command, std::span<std::uint8_t, max_apdu_response> out) override;
    void application_end_session() override;

  private:
    ReplyData native(std::span<const std::uint8_t> command);

    std::vector<std::uint8_t> version_;
    std::size_t version_frame_ = 0;  // the next GetVersion frame; 0 when none is under way
};

}  // namespace emulator
