// An ISO/IEC 14443-4 card running the NFC Forum Type 4 Tag application with one NDEF file; other
// cards that hold the application (DesfireCard) derive from it.
#pragma once

#include <algorithm>
#include <cstddef>

#include <cardrules/card_types.hpp>

#include "emulator/iso14443_4.hpp"

namespace emulator {

class Type4Card : public Iso14443_4Card {
  public:
    // Frames of the reader carry 60 data bytes: the card keeps every APDU within that.
    static constexpr std::size_t max_le = 58;
    static constexpr std::size_t max_lc = 55;

    // ndef_file: the whole NDEF file, its 2-byte length first; its size is the file's capacity.
    // known_bytes: one flag a byte of it, false for a byte never read (empty: all known).
    // ats: empty for the default of the type's row.
    Type4Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> ndef_file,
              std::vector<bool> known_bytes = {}, std::vector<std::uint8_t> ats = {},
              cardrules::CardType type = cardrules::CardType::Iso14443_4);

    std::span<const std::uint8_t> ndef_file() const noexcept { return ndef_; }
    std::span<const std::uint8_t> capability_container() const noexcept { return cc_; }
    cardimage::Image snapshot() const override;
    std::span<const std::uint8_t> kept_memory() const noexcept override { return ndef_; }
    void restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept override {
        std::copy_n(earlier.begin(), std::min(earlier.size(), ndef_.size()), ndef_.begin());
    }

  protected:
    std::size_t respond(std::span<const std::uint8_t> command, std::span<std::uint8_t, max_apdu_response> out) override;
    void application_end_session() override;
    cardrules::CardType type() const noexcept { return type_; }

  private:
    enum class Selected { None, Application, Cc, Ndef };
    ReplyData select(std::span<const std::uint8_t> apdu);
    ReplyData read_binary(std::span<const std::uint8_t> apdu);
    ReplyData update_binary(std::span<const std::uint8_t> apdu);

    std::vector<std::uint8_t> cc_;
    std::vector<std::uint8_t> ndef_;
    Selected selected_ = Selected::None;
    cardrules::CardType type_;
};

}  // namespace emulator
