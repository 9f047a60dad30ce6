#include "trace_link.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <cardrules/classic.hpp>

namespace pellam {

namespace {

namespace classic = cardrules::classic;

// The trace does not know the card, so a page card's page of a trailer's number is masked too.
bool trailer_block(std::uint8_t block) { return classic::is_trailer(block); }

// Frame offsets (from the start of the frame) of key bytes, as [first, end) ranges.
struct Range {
    std::size_t first, end;
};

// The two keys of a trailer whose bytes start at `at` in a frame.
std::vector<Range> trailer_keys(std::size_t at) {
    return {{at + classic::trailer_key_a, at + classic::trailer_key_a + classic::key_size},
            {at + classic::trailer_key_b, at + classic::trailer_key_b + classic::key_size}};
}

std::vector<Range> secret_ranges(char direction, std::span<const std::uint8_t> f, std::span<const std::uint8_t> last) {
    constexpr std::size_t d = 3;  // data starts after 00, code, length
    if (direction == '<') {
        if (last.size() >= 2 && last[0] == 0x46 && trailer_block(last[1]) && f.size() >= d + 16 && f[1] == 0)
            return trailer_keys(d);
        return {};
    }
    if (f.size() < d + 1) return {};
    switch (f[1]) {
        case 0x4C:  // load key: mode, sector, key
        case 0x73:  // authenticate with key: mode, block, key
            return {{d + 2, d + 2 + classic::key_size}};
        case 0x80:  // SHC1102 authenticate: p1, key
            return {{d + 1, d + 5}};
        case 0x82:  // SHC1102 write: page 3 is the key
            return f[d] == 3 ? std::vector<Range>{{d + 1, d + 5}} : std::vector<Range>{};
        case 0x47:  // write: block, 16 bytes
            return trailer_block(f[d]) ? trailer_keys(d + 1) : std::vector<Range>{};
        case 0x53:  // verify: serial (4), mode, block, 16 bytes
            return f.size() > d + 5 && trailer_block(f[d + 5]) ? trailer_keys(d + 6) : std::vector<Range>{};
        default:
            return {};
    }
}

std::uint8_t bcc_of(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (auto b : bytes) x ^= b;
    return static_cast<std::uint8_t>(~x);
}

class TraceLink final : public Link {
  public:
    TraceLink(std::unique_ptr<Link> inner, bool show_keys)
        : inner_(std::move(inner)), show_keys_(show_keys), start_(std::chrono::steady_clock::now()) {}

    std::int32_t reset() override {
        const auto r = inner_->reset();
        print("link reset: " + std::to_string(r));
        return r;
    }

    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) override {
        print(trace_line('>', bytes, show_keys_, {}));
        last_.clear();
        if (bytes.size() > 3) last_ = {bytes[1], bytes[3]};
        const auto r = inner_->write(bytes, timeout);
        if (r != 0) print("write failed: " + std::to_string(r));
        return r;
    }

    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) override {
        const auto r = inner_->read(buffer, timeout);
        if (r < 0)
            print("< no reply within " + std::to_string(timeout));
        else
            print(trace_line('<', buffer.first(static_cast<std::size_t>(r)), show_keys_, last_));
        return r;
    }

  private:
    void print(const std::string& line) const {
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
        std::fprintf(stderr, "pellam %10.6f %s\n", t.count(), line.c_str());
    }

    std::unique_ptr<Link> inner_;
    bool show_keys_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::uint8_t> last_;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> masked_ranges(char direction, std::span<const std::uint8_t> frame,
                                                               std::span<const std::uint8_t> last_command) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& r : secret_ranges(direction, frame, last_command)) out.emplace_back(r.first, r.end);
    // The check byte is the complement of the XOR of every byte before it: shown beside the
    // other bytes it gives away the XOR of the masked ones, 8 bits of the key. It goes too.
    if (!out.empty() && frame.size() >= 4 && frame.size() >= frame[2] + std::size_t{4})
        out.emplace_back(frame[2] + std::size_t{3}, frame[2] + std::size_t{4});
    return out;
}

std::string trace_line(char direction, std::span<const std::uint8_t> frame, bool show_keys,
                       std::span<const std::uint8_t> last_command) {
    const auto secrets =
        show_keys ? std::vector<std::pair<std::size_t, std::size_t>>{} : masked_ranges(direction, frame, last_command);
    std::string line(1, direction);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        bool secret = false;
        for (const auto& [first, end] : secrets) secret = secret || (i >= first && i < end);
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", frame[i]);
        line += secret ? " **" : hex;
    }
    if (frame.size() < 4) return line + "  (short frame)";
    const std::size_t m = frame[2];
    if (frame.size() < m + 4) return line + "  (length byte beyond the frame)";
    return line + (bcc_of(frame.first(m + 3)) == frame[m + 3] ? "  bcc ok" : "  BCC WRONG");
}

std::unique_ptr<Link> make_trace_link(std::unique_ptr<Link> inner, bool show_keys) {
    return std::make_unique<TraceLink>(std::move(inner), show_keys);
}

std::optional<TraceRequest> trace_from_environment(std::string& error) {
    const char* value = std::getenv("PELLAM_TRACE");
    const std::string_view text = value ? value : "";
    if (text.empty() || text == "0") return TraceRequest{};
    if (text == "1" || text == "keys") return TraceRequest{true, text == "keys"};
    error = "PELLAM_TRACE must be 0, 1 or keys, not '" + std::string(text) + "'";
    return std::nullopt;
}

}  // namespace pellam
