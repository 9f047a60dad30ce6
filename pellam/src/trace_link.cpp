#include "trace_link.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <cardrules/key_frames.hpp>

namespace pellam {

namespace {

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
        last_.assign(bytes.begin(), bytes.end());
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
    // A reply is read by the command it answers; a reply to no known command hides nothing.
    const bool reply = direction == '<';
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (reply && last_command.empty()) return out;
    for (const auto& r :
         cardrules::key_frames::secret_ranges(frame, reply ? last_command : std::span<const std::uint8_t>{}))
        out.emplace_back(r.first, r.end);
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
