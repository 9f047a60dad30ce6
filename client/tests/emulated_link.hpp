// The emulated reader in the process, behind libpellam's backend seam: what the client
// library's tests and benchmark put at the far end of the real libtalvex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <cardimage/image.hpp>

#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "pellam.h"

namespace client_test {

using Bytes = std::vector<std::uint8_t>;

// The emulated reader behind libpellam's backend seam: every command frame is recorded, and the
// replies to chosen frames (counted from 0) are lost, as on a noisy line.
class EmulatedLink {
  public:
    emulator::Reader reader;
    std::vector<Bytes> frames;
    std::set<std::size_t> lose_replies;

    EmulatedLink() { pellam_install_backend(&backend_); }
    ~EmulatedLink() { pellam_install_backend(nullptr); }
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    std::shared_ptr<emulator::Card> place(const cardimage::Image& image) {
        auto card = emulator::make_card(image);
        reader.place(card);
        return card;
    }
    // The command codes sent since `from`.
    Bytes codes(std::size_t from = 0) const {
        Bytes out;
        for (std::size_t i = from; i < frames.size(); ++i) out.push_back(frames[i][1]);
        return out;
    }

  private:
    static std::int32_t ok(void*) { return 0; }
    static std::int32_t write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& link = *static_cast<EmulatedLink*>(self);
        const std::size_t index = link.frames.size();
        link.frames.emplace_back(bytes, bytes + count);
        link.pending_ = link.reader.exchange({bytes, static_cast<std::size_t>(count)});
        if (link.lose_replies.count(index)) link.pending_.reset();
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& link = *static_cast<EmulatedLink*>(self);
        if (!link.pending_) return -1;
        const auto n = std::min<std::size_t>(link.pending_->size(), static_cast<std::size_t>(capacity));
        std::copy_n(link.pending_->begin(), n, buffer);
        link.pending_.reset();
        return static_cast<std::int32_t>(n);
    }

    std::optional<Bytes> pending_;
    pellam_backend backend_{this, &ok, &ok, &write, &read};
};

}  // namespace client_test
