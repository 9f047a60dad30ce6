// A card in the emulated field: its ISO/IEC 14443-3 identity and state, and the card commands
// the reader can pass on to it. A command a card family does not have answers "not supported".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emulator/blocks.hpp"
#include "emulator/status.hpp"

namespace cardrules {
enum class CardType : std::uint8_t;
}  // namespace cardrules
namespace cardimage {
struct Image;
using Family = cardrules::CardType;
}  // namespace cardimage

namespace emulator {

enum class State { Idle, Ready, Active, Authenticated, Protocol, Halt };

enum class KeyType { A, B };
using ClassicKey = std::array<std::uint8_t, 6>;

enum class ValueOp : std::uint8_t { Decrement = 0xC0, Increment = 0xC1, Restore = 0xC2 };

// A card's answer to one ISO/IEC 14443-4 block: the size of the block it wrote (0: it kept
// silent) and how long it worked before sending it, past its frame delay time.
struct BlockAnswer {
    std::size_t size = 0;
    double work_us = 0;
};
using BlockOut = std::span<std::uint8_t, blocks::max_block>;

class Card {
  public:
    // uid: 4, 7 or 10 bytes as they travel; sak: the final SAK.
    Card(std::vector<std::uint8_t> uid, std::uint16_t atqa, std::uint8_t sak);
    virtual ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const std::vector<std::uint8_t>& uid() const noexcept { return uid_; }
    std::uint16_t atqa() const noexcept { return atqa_; }
    std::uint8_t sak() const noexcept { return sak_; }
    State state() const noexcept { return state_; }

    // ---- ISO/IEC 14443-3, driven by the reader ----
    std::size_t cascade_levels() const noexcept;
    // The four UID bytes sent at a cascade level (1-based), cascade tag 88 included.
    std::array<std::uint8_t, 4> cascade_bytes(std::size_t level) const;
    std::uint8_t sak_at(std::size_t level) const noexcept;
    // The cascade level the card is at while READY (1 until a select completes a level).
    std::size_t level() const noexcept { return level_; }

    void power_up();       // field on: IDLE, nothing remembered
    bool wake(bool wupa);  // REQA/WUPA: true when the card answers (and is READY)
    void select_level();   // a select matched this card at its current level
    void drop();           // any frame it did not expect: back to IDLE or HALT
    void halt();
    bool woken_from_halt() const noexcept { return from_halt_; }

    // ---- card commands; the reader only calls these on the selected card ----
    // key: none when the reader's key slot is empty, which fails as a wrong key does.
    virtual Reply authenticate_sector(KeyType type, std::uint8_t sector, const std::optional<ClassicKey>& key);
    virtual Reply authenticate_block(KeyType type, std::uint8_t block, const std::optional<ClassicKey>& key);
    virtual Reply read(std::uint8_t address);
    virtual Reply write(std::uint8_t address, std::span<const std::uint8_t, 16> data);
    virtual Reply write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data);
    virtual Reply value(ValueOp op, std::uint8_t src, std::int32_t operand, std::uint8_t dst);
    virtual Reply shc_authenticate(std::uint8_t p1, std::span<const std::uint8_t, 4> key);
    virtual Reply shc_read(std::uint8_t page);
    virtual Reply shc_write(std::uint8_t page, std::span<const std::uint8_t, 4> data);
    virtual Reply rats(std::uint8_t param);
    // One block of the -4 protocol (or a PPS request), without its CRC; the card's block goes
    // into out.
    virtual BlockAnswer block(std::span<const std::uint8_t> in, BlockOut out);

    // The card's memory as an image, for writing changes back; bytes the image never held stay
    // unknown in it.
    virtual cardimage::Image snapshot() const = 0;
    // The image the card was made from: its snapshots keep all of it that is not memory (version,
    // signature, counters, ATS, the file it was read from), so that a card written back loses none.
    // Its memory and flags, which the card holds itself, are dropped.
    void keep_image(cardimage::Image&& image);
    // Whether every byte in [offset, offset + count) of the card's memory is known. A byte an
    // image never held (a key a dump tool did not find) is not: the card will not let it serve
    // as a key or show it in a read, since a guess would make it kinder or harsher than the
    // real card.
    bool known(std::size_t offset, std::size_t count) const noexcept {
        return known_.empty() || all_known(offset, count);  // every read asks: the common case inline
    }
    // Counts changes to the card's memory, so that a holder can tell when to save it.
    std::uint64_t generation() const noexcept { return generation_; }
    // The memory that an image of the card holds, and putting back what it held earlier (bytes
    // of the same size): the reader undoes a change that could not be stored.
    virtual std::span<const std::uint8_t> kept_memory() const noexcept = 0;
    virtual void restore_kept_memory(std::span<const std::uint8_t> earlier) noexcept = 0;

  protected:
    void set_state(State s) noexcept { state_ = s; }
    void changed() noexcept { ++generation_; }
    // This card's identity with the given memory and which of its bytes are known.
    cardimage::Image image_of(cardimage::Family family, std::span<const std::uint8_t> memory) const;
    // Takes the image's flags (one a byte of memory; empty when every byte is known).
    void set_known(std::vector<bool>&& known, std::size_t memory_size);
    // Bytes the card has been given by a write are known from then on.
    void mark_known(std::size_t offset, std::size_t count);
    // Forget whatever the session set up (authentication, selected file).
    virtual void end_session() {}

  private:
    bool all_known(std::size_t offset, std::size_t count) const noexcept;

    std::vector<std::uint8_t> uid_;
    std::uint16_t atqa_;
    std::uint8_t sak_;
    State state_ = State::Idle;
    std::size_t level_ = 1;
    bool from_halt_ = false;
    std::uint64_t generation_ = 0;
    std::vector<bool> known_;                        // empty: every byte known
    std::shared_ptr<const cardimage::Image> image_;  // memory left out; null for a card made in code
};

}  // namespace emulator
