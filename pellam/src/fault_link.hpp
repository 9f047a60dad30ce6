// "fault:OPTIONS:CONNECTION": a link that wraps the link CONNECTION names and injects the faults
// a field installation meets: frames lost on the way out, replies lost, late, cut short,
// corrupted or answered twice. It behaves as the stream drivers do around those faults: a reply
// is assembled by its length byte (a frame cut short times out), and whatever arrived unread is
// discarded when the next frame is written. Every choice comes from a seeded generator, so that
// a run can be repeated exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "link.hpp"

namespace pellam {

struct FaultOptions {
    std::uint64_t seed = 1;
    // Chances per frame. A lost write is lost on the line: link_write still reports success.
    double drop_write = 0;
    // Chances per reply; at most one of these befalls a reply, so they add up to at most 1.
    double drop_reply = 0;   // never arrives
    double delay_reply = 0;  // arrives after the read has timed out
    double corrupt = 0;      // one byte changed, any byte including the length byte
    double truncate = 0;     // the tail never arrives
    double duplicate = 0;    // arrives twice
    // A read that gets no whole frame waits its time-out times this, in milliseconds.
    double time_scale = 1.0;
};

// What the link has done so far. verified_corruptions counts corrupted replies handed over
// whose check byte still held: a changed length byte can move the frame's end onto a byte that
// happens to be the right check byte (about 1 in 256), and no check of the reply can tell.
struct FaultCounts {
    std::uint64_t writes = 0, replies = 0;
    std::uint64_t dropped_writes = 0, dropped_replies = 0, delayed_replies = 0;
    std::uint64_t corrupted_replies = 0, truncated_replies = 0, duplicated_replies = 0;
    std::uint64_t verified_corruptions = 0;
};

// Parses "OPTION,OPTION,..." (the part before the wrapped connection string).
std::optional<FaultOptions> parse_fault_options(std::string_view text, std::string& error);

class FaultLink final : public Link {
  public:
    FaultLink(std::unique_ptr<Link> inner, const FaultOptions& options);

    std::int32_t reset() override;
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) override;
    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) override;

    const FaultCounts& counts() const noexcept { return counts_; }

  private:
    bool happens(double chance);
    std::size_t below(std::size_t bound);
    void arrive(std::vector<std::uint8_t> frame);
    void time_out(std::uint32_t timeout) const;

    std::unique_ptr<Link> inner_;
    FaultOptions options_;
    std::mt19937_64 random_;
    // Bytes that came in from the reader and were not yet taken, as a serial port holds them.
    std::vector<std::uint8_t> input_;
    FaultCounts counts_;
};

// The driver entry: OPTIONS, a colon, and the connection string of the link to wrap.
std::unique_ptr<Link> open_fault_link(std::string_view options, std::string& error);

}  // namespace pellam
