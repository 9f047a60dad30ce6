#include "emulator/shc1102.hpp"

#include <algorithm>
#include <stdexcept>

#include <cardimage/image.hpp>

namespace emulator {

namespace {
constexpr std::size_t page_size = 4;
constexpr std::size_t read_only_pages = 2;  // UID and manufacturer data

std::vector<std::uint8_t> uid_of(std::span<const std::uint8_t> memory) {
    if (memory.size() != Shc1102Card::pages * page_size) throw std::invalid_argument("an SHC1102 holds 16 pages");
    return {memory.begin(), memory.begin() + 4};
}
}  // namespace

Shc1102Card::Shc1102Card(std::uint16_t atqa, std::uint8_t sak, std::vector<std::uint8_t> memory,
                         std::vector<bool> known_bytes)
    : Card(uid_of(memory), atqa, sak), memory_(std::move(memory)) {
    set_known(std::move(known_bytes), memory_.size());
}

Reply Shc1102Card::shc_authenticate(std::uint8_t p1, std::span<const std::uint8_t, 4> key) {
    if (p1 != 0) return Reply::fail(Status::BadArgument);
    // A key the image does not know matches no key.
    authenticated_ = known(key_page * page_size, page_size) &&
                     std::equal(key.begin(), key.end(), memory_.begin() + key_page * page_size);
    return Reply::fail(authenticated_ ? Status::Ok : Status::AuthFailed);
}

Reply Shc1102Card::shc_read(std::uint8_t page) {
    if (page >= pages) return Reply::fail(Status::BadArgument);
    if (page == key_page) return Reply::ok({0, 0, 0, 0});
    if (!known(page * page_size, page_size)) return Reply::fail(Status::CardRefused);
    const auto at = memory_.begin() + page * page_size;
    return Reply::ok({at, at + page_size});
}

Reply Shc1102Card::shc_write(std::uint8_t page, std::span<const std::uint8_t, 4> data) {
    if (page >= pages) return Reply::fail(Status::BadArgument);
    if (!authenticated_) return Reply::fail(Status::AccessDenied);
    if (page < read_only_pages) return Reply::fail(Status::CardRefused);
    const auto at = memory_.begin() + page * page_size;
    if (!std::equal(data.begin(), data.end(), at) || !known(page * page_size, page_size)) {
        std::copy(data.begin(), data.end(), at);
        mark_known(page * page_size, page_size);
        changed();
    }
    return Reply::ok();
}

cardimage::Image Shc1102Card::snapshot() const { return image_of(cardimage::Family::Shc1102, memory_); }

}  // namespace emulator
