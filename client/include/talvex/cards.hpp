// Typed cards: one class for each kind of card the reader can talk to, each offering the commands
// of that kind. A card object holds a reference to its Reader, which must outlive it.
//
// Making a card object activates the card by its UID (Reader::activate: WUPA and a select at each
// cascade level), unless it is made with Selection::AlreadySelected for a card that the caller
// has just activated. Each method says which commands it sends; every failure throws (see
// errors.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <cardrules/classic.hpp>

#include "talvex/keys.hpp"
#include "talvex/reader.hpp"

namespace talvex {

using Block = std::array<std::uint8_t, 16>;
using Page = std::array<std::uint8_t, 4>;

// How a card object finds its card: activated by its UID (Activate), already selected by the
// caller (AlreadySelected), or, for an ISO/IEC 14443-4 card, selected and past RATS with its ATS
// in the CardInfo (InProtocol), as a driver that keeps a card's session holds it.
enum class Selection { Activate, AlreadySelected, InProtocol };

// How a job leaves its card: halted (an ISO/IEC 14443-4 card deselected), or still selected, for
// a caller that sends more commands in the same session.
enum class Leave { Halted, Selected };

// Whether a write that can never be undone may go ahead: a sector trailer whose access bits
// lock the sector or freeze its conditions, a page card's lock bytes or one-time-programmable
// page.
enum class LockPolicy { Refuse, Allow };

class Card {
  public:
    const CardInfo& info() const noexcept { return info_; }
    Reader& reader() const noexcept { return *reader_; }

    // Activates the card again by its UID (41 WUPA, 75 per cascade level): as after a failed
    // authentication or a refused command, after which a card stops answering. Authentication is
    // lost. Throws NoCardError when the card has left the field.
    void reselect();
    // 45: halts the card (ISO 14443-4 cards are deselected instead, 7B, once in the protocol).
    virtual void halt();

    virtual ~Card() = default;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

  protected:
    Card(Reader& reader, CardInfo info, Selection selection);
    void set_ats(Bytes ats) { info_.ats = std::move(ats); }

  private:
    Reader* reader_;
    CardInfo info_;
};

// A sector trailer: key A, the access bytes 6 to 9 (three bytes of access bits and the general
// purpose byte), key B.
struct Trailer {
    ClassicKey key_a{};
    std::array<std::uint8_t, 4> access{};
    ClassicKey key_b{};

    Block bytes() const noexcept;
    static Trailer from(const Block& block) noexcept;
};

// New keys for a sector, and the current ones where the card cannot tell them.
struct KeyChange {
    std::optional<ClassicKey> key_a, key_b;  // the keys to write; nothing keeps the key there
    // The keys there now, needed for a key that is kept unless it is the one the sector was
    // opened with or a key B that the access conditions make readable.
    std::optional<ClassicKey> current_a, current_b;
    // The sector's trailer as the caller has just read it, with either key: spares change_keys
    // reading it again. Its key A bytes are not used.
    std::optional<Block> trailer;
};

// MIFARE Classic Mini, 1K, 2K and 4K.
class ClassicCard : public Card {
  public:
    // Throws CardError when `info` is not a Classic card.
    ClassicCard(Reader& reader, CardInfo info, Selection selection = Selection::Activate);

    cardrules::classic::Size size() const noexcept { return size_; }
    std::size_t sectors() const noexcept;
    std::size_t blocks() const noexcept;

    // 73 with the key: authenticates the sector. True when the key opened it; false when the card
    // refused the key (04), after which the card is selected again (41, 75...) so that another
    // key can be tried at once. Throws for any other status.
    bool authenticate(std::size_t sector, KeyType type, const ClassicKey& key);
    // Tries the keys of `keys` as above until one opens the sector: first the key that last
    // opened a sector of this card with this key type, then the key that follows in `keys` the
    // last key that opened anything (a list written in sector order then needs no search), then
    // `keys` in their order, each key once. Each wrong key costs its failed 73 and the
    // reselection. The exchange observer is told each key's origin, never its bytes. The entry
    // that opened it, or nothing.
    std::optional<KeyEntry> authenticate(std::size_t sector, KeyType type, const KeyDictionary& keys);
    // 72: authenticates the sector that holds `block` with the key the reader keeps in its store
    // (Reader::load_key) under this key type and slot. As authenticate with a key otherwise.
    bool authenticate_stored(std::size_t block, KeyType type, std::uint8_t slot);
    // The key that last opened a sector of this card with this key type, if any.
    std::optional<ClassicKey> last_key(KeyType type) const noexcept { return last_opened_[type == KeyType::A ? 0 : 1]; }
    // Authentications the card refused so far.
    std::size_t wrong_keys() const noexcept { return wrong_keys_; }
    // The sector and key type of the current authentication, if any.
    std::optional<std::pair<std::size_t, KeyType>> authenticated() const noexcept { return authenticated_; }

    // 46: one block of the authenticated sector. A trailer reads with key A as zeros, and key B
    // as zeros unless the access conditions make it readable. Throws AccessDenied when the
    // sector is not authenticated or the key may not read; the card is then selected again.
    Block read_block(std::size_t block);
    // 47: one data block. Refuses block 0 and trailers with UnsafeOperation before sending
    // anything (trailers go through write_trailer).
    void write_block(std::size_t block, const Block& data);

    // 46: a value block's value. Throws ValueFormatError (no status) when the block is not in
    // the value format.
    std::int32_t read_value(std::size_t block);
    // 47: formats the block as a value block holding `value`, its address byte the block number.
    void write_value(std::size_t block, std::int32_t value);
    // 77: adds to or takes from a value block in place, within the same sector.
    void increment(std::size_t block, std::int32_t amount);
    void decrement(std::size_t block, std::int32_t amount);
    // 70 (restore, then transfer): copies the value block `from` into `to` of the same sector.
    void copy_value(std::size_t from, std::size_t to);

    // 47 to the sector's trailer. Refuses (UnsafeOperation, nothing sent) a trailer whose access
    // bits are inconsistent (the card would lock the sector for good) or that no key could ever
    // change again, unless `policy` is LockPolicy::Allow.
    void write_trailer(std::size_t sector, const Trailer& trailer, LockPolicy policy = LockPolicy::Refuse);
    // 46 (the trailer, unless given) and 47: replaces key A, key B or both of the authenticated sector and keeps
    // its access bits as they are (conditions already fixed for good are no reason to refuse).
    // Refuses (UnsafeOperation, before writing) when a key that is kept is not known: the trailer
    // reads it as zeros, and writing those back would lock the owner out; and when the access
    // conditions do not let the key the sector was opened with write a key to be replaced, as
    // the card would keep the old key without a word.
    void change_keys(std::size_t sector, const KeyChange& change);

  private:
    bool authenticate_with(std::size_t sector, KeyType type, const ClassicKey& key, const std::string* origin);
    void after_refusal();
    // `operation` gives the words for a failure, made only then.
    template <class Operation>
    bool authentication_result(std::uint8_t result, std::size_t sector, KeyType type, const Operation& operation);

    cardrules::classic::Size size_;
    std::optional<std::pair<std::size_t, KeyType>> authenticated_;
    std::array<std::optional<ClassicKey>, 2> last_opened_;  // by key type
    std::optional<ClassicKey> last_found_;                  // of either type
    std::optional<ClassicKey> current_key_;                 // of the current authentication, if known
    std::size_t wrong_keys_ = 0;
};

// Ultralight, NTAG and the other cards of 4-byte pages.
class PageCard : public Card {
  public:
    // Throws CardError when `info` is not a page card.
    PageCard(Reader& reader, CardInfo info, Selection selection = Selection::Activate);

    // 46: four pages from `page`; past the card's last page the card goes on from page 0.
    // Throws ReaderError (bad argument) for a page beyond the card; the card is then selected
    // again.
    std::array<std::uint8_t, 16> read_pages(std::size_t page);
    // 76: one page. Pages 0 and 1 hold the UID and are refused (UnsafeOperation); the lock bytes
    // in page 2 and the one-time page 3 only with LockPolicy::Allow, as what is written there
    // cannot be taken back.
    void write_page(std::size_t page, const Page& data, LockPolicy policy = LockPolicy::Refuse);
};

// SHC1102: 16 pages of 4 bytes; page 3 holds the card's key and reads as zeros.
class Shc1102Card : public Card {
  public:
    static constexpr std::size_t pages = 16;
    static constexpr std::size_t key_page = 3;

    Shc1102Card(Reader& reader, CardInfo info, Selection selection = Selection::Activate);

    // 80: authenticates with the card's 4-byte key, which writes need. False for a wrong key.
    bool authenticate(const std::array<std::uint8_t, 4>& key);
    // 81: one page; no authentication needed.
    Page read_page(std::size_t page);
    // 82: one page, after authenticate.
    void write_page(std::size_t page, const Page& data);
};

// A card that speaks the ISO/IEC 14443-4 block protocol.
class Iso14443Card : public Card {
  public:
    // Activates the card (unless already selected) and sends RATS (7A) once: the ATS is kept,
    // and info().ats holds it. With Selection::InProtocol nothing is sent.
    Iso14443Card(Reader& reader, CardInfo info, Selection selection = Selection::Activate);

    const Bytes& ats() const noexcept { return info().ats; }
    // 7D: one APDU (at most 60 bytes, the reader's frame) and the card's whole response, its
    // status word last. Throws UnsafeOperation for a longer APDU, nothing sent.
    Bytes transceive(std::span<const std::uint8_t> apdu);
    // As transceive, and throws CardError unless the status word is 90 00; returns the data
    // before it.
    Bytes command(std::span<const std::uint8_t> apdu, const char* what);
    // 7B: ends the conversation; the card goes to halt.
    void halt() override;
};

// A DESFire-like card (the card rules' row CardType::Desfire): ISO 14443-4 with its native
// commands wrapped in ISO/IEC 7816-4 (CLA 90, the native code as INS, the answer's status word
// 91 and the native status). Its NDEF application reads as a Type 4 Tag's.
class DesfireCard : public Iso14443Card {
  public:
    using Iso14443Card::Iso14443Card;
    // GetVersion (90 60 00 00 00, then 90 AF 00 00 00 while the card answers 91 AF): the
    // hardware, software and production frames, 28 bytes. Throws CardError when the card ends
    // with another status than 91 00 or gives more frames than GetVersion has.
    Bytes version();
};

}  // namespace talvex
