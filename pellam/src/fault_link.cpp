#include "fault_link.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

namespace pellam {

namespace {

// A reply frame's bytes once its length byte is known: start, status, length, data, check byte.
constexpr std::size_t kHeader = 3;
constexpr std::size_t frame_size(std::uint8_t length_byte) noexcept { return kHeader + length_byte + 1u; }

bool check_byte_holds(const std::vector<std::uint8_t>& frame) {
    std::uint8_t folded = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) folded ^= frame[i];
    return frame.size() > kHeader && frame.back() == static_cast<std::uint8_t>(~folded);
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<FaultOptions> parse_fault_options(std::string_view text, std::string& error) {
    FaultOptions options;
    const std::array<std::pair<std::string_view, double*>, 7> chances{{
        {"drop-write", &options.drop_write},
        {"drop-reply", &options.drop_reply},
        {"delay-reply", &options.delay_reply},
        {"corrupt", &options.corrupt},
        {"truncate", &options.truncate},
        {"duplicate", &options.duplicate},
        {"timescale", &options.time_scale},
    }};
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto option = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = option.find('=');
        const auto key = option.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view{} : option.substr(eq + 1);
        if (key == "seed") {
            if (!parse_number(value, options.seed)) {
                error = "option 'seed' needs a whole number, not '" + std::string(value) + "'";
                return std::nullopt;
            }
            continue;
        }
        const auto known = std::find_if(chances.begin(), chances.end(), [&](const auto& c) { return c.first == key; });
        if (known == chances.end()) {
            error = "unknown option '" + std::string(key) + "'";
            return std::nullopt;
        }
        double number = -1;
        const double most = key == "timescale" ? 1000 : 1;
        if (!parse_number(value, number) || !(number >= 0) || number > most) {
            error = "option '" + std::string(key) + "' needs a number from 0 to " +
                    (key == "timescale" ? "1000" : "1") + ", not '" + std::string(value) + "'";
            return std::nullopt;
        }
        *known->second = number;
    }
    const double per_reply =
        options.drop_reply + options.delay_reply + options.corrupt + options.truncate + options.duplicate;
    if (per_reply > 1.0 + 1e-9) {
        error = "the chances of the reply faults add up to more than 1";
        return std::nullopt;
    }
    return options;
}

FaultLink::FaultLink(std::unique_ptr<Link> inner, const FaultOptions& options)
    : inner_(std::move(inner)), options_(options), random_(options.seed) {}

// Uniform in [0, 1) from 53 bits, the same on every standard library.
bool FaultLink::happens(double chance) {
    return chance > 0 && static_cast<double>(random_() >> 11) * 0x1.0p-53 < chance;
}

std::size_t FaultLink::below(std::size_t bound) { return static_cast<std::size_t>(random_() % bound); }

void FaultLink::time_out(std::uint32_t timeout) const {
    if (options_.time_scale > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(timeout * options_.time_scale));
}

void FaultLink::arrive(std::vector<std::uint8_t> frame) { input_.insert(input_.end(), frame.begin(), frame.end()); }

std::int32_t FaultLink::reset() {
    input_.clear();
    return inner_->reset();
}

std::int32_t FaultLink::write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) {
    // A late or repeated reply must not answer the frame that follows it.
    input_.clear();
    ++counts_.writes;
    if (happens(options_.drop_write)) {
        ++counts_.dropped_writes;
        return 0;
    }
    return inner_->write(bytes, timeout);
}

std::int32_t FaultLink::read(std::span<std::uint8_t> buffer, std::uint32_t timeout) {
    const bool whole_frame_waiting = input_.size() >= kHeader && input_.size() >= frame_size(input_[2]);
    if (!whole_frame_waiting) {
        std::array<std::uint8_t, frame_size(0xFF)> received{};
        const auto got = inner_->read(received, timeout);
        if (got < 0) return -1;
        std::vector<std::uint8_t> frame(received.begin(),
                                        received.begin() + std::min<std::size_t>(got, received.size()));
        ++counts_.replies;

        // One fault at most per reply, chosen by where one draw falls among the chances.
        const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
        double edge = 0;
        const auto falls = [&](double chance) { return draw < (edge += chance); };
        if (falls(options_.drop_reply)) {
            ++counts_.dropped_replies;
        } else if (falls(options_.delay_reply)) {
            // It lies in the input after this read has given up: only a read without a write
            // in between would take it.
            ++counts_.delayed_replies;
            time_out(timeout);
            arrive(std::move(frame));
            return -1;
        } else if (falls(options_.corrupt) && !frame.empty()) {
            ++counts_.corrupted_replies;
            const auto at = below(frame.size());
            frame[at] = static_cast<std::uint8_t>(frame[at] ^ (1 + below(255)));
            arrive(std::move(frame));
            if (input_.size() >= kHeader && input_.size() >= frame_size(input_[2])) {
                const std::vector<std::uint8_t> taken(input_.begin(), input_.begin() + frame_size(input_[2]));
                if (check_byte_holds(taken)) ++counts_.verified_corruptions;
            }
        } else if (falls(options_.truncate) && frame.size() > 1) {
            ++counts_.truncated_replies;
            frame.resize(1 + below(frame.size() - 1));
            arrive(std::move(frame));
        } else if (falls(options_.duplicate)) {
            ++counts_.duplicated_replies;
            arrive(frame);
            arrive(std::move(frame));
        } else {
            arrive(std::move(frame));
        }
    }

    // The frame as a stream driver takes it: three bytes, then as many more as the length
    // byte asks for. A frame that never completes is a time-out; its bytes wait for the next
    // write to discard them.
    if (input_.size() < kHeader || input_.size() < frame_size(input_[2])) {
        time_out(timeout);
        return -1;
    }
    const auto size = frame_size(input_[2]);
    const auto stored = std::min(size, buffer.size());
    std::copy_n(input_.begin(), stored, buffer.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(size));
    return static_cast<std::int32_t>(stored);
}

}  // namespace pellam
