#include "options.hpp"

#include "demo_cards.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include <cardrules/card_types.hpp>

namespace pellam::emulated {

namespace {

// "FILE" or "FILE@FAMILY"; an '@' followed by anything but a family name belongs to the file name.
CardFile card_file(std::string_view item) {
    const auto at = item.rfind('@');
    if (at != std::string_view::npos) {
        if (const auto family = cardrules::card_type_by_short_name(item.substr(at + 1)))
            return {std::filesystem::path(std::string(item.substr(0, at))), *family};
    }
    return {std::filesystem::path(std::string(item)), std::nullopt};
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// A number from min to max for the option key; false with a sentence in error otherwise.
bool number(std::string_view key, std::string_view value, double min, double max, double& out, std::string& error) {
    double parsed = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size() || !(parsed >= min) || parsed > max) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        error = "option '" + std::string(key) + "' needs a number from " + range + ", not '" + std::string(value) + "'";
        return false;
    }
    out = parsed;
    return true;
}

}  // namespace

std::optional<Options> parse_options(std::string_view text, std::string& error) {
    Options options;
    if (text.empty()) return options;
    for (const auto option : split(text, ',')) {
        const auto eq = option.find('=');
        const auto key = option.substr(0, eq);
        const bool has_value = eq != std::string_view::npos;
        const auto value = has_value ? option.substr(eq + 1) : std::string_view{};
        auto flag = [&](bool& target) {
            if (has_value) {
                error = "option '" + std::string(key) + "' takes no value";
                return false;
            }
            target = true;
            return true;
        };
        if (key == "cards") {
            if (value.empty()) {
                error = "option 'cards' needs one or more image files, separated by ';'";
                return std::nullopt;
            }
            for (const auto item : split(value, ';')) {
                if (item.empty()) {
                    error = "an empty file name in 'cards'";
                    return std::nullopt;
                }
                options.cards.push_back(card_file(item));
            }
        } else if (key == "demo" && has_value) {
            for (const auto name : split(value, ';')) {
                if (!demo_card(name)) {
                    error = "no demo card '" + std::string(name) + "': the demo cards are " + demo_card_names();
                    return std::nullopt;
                }
                options.demo_names.emplace_back(name);
            }
        } else if (key == "demo") {
            if (!flag(options.demo)) return std::nullopt;
        } else if (key == "rw") {
            if (!flag(options.write_back)) return std::nullopt;
        } else if (key == "realtime") {
            if (!flag(options.real_time)) return std::nullopt;
        } else if (key == "trace") {
            if (has_value && value != "keys") {
                error = "option 'trace' takes no value or 'keys'";
                return std::nullopt;
            }
            options.trace = true;
            options.trace_keys = has_value;
        } else if (key == "out") {
            if (value.empty()) {
                error = "option 'out' needs a file name";
                return std::nullopt;
            }
            options.out_file = std::filesystem::path(std::string(value));
        } else if (key == "capture") {
            if (value.empty()) {
                error = "option 'capture' needs a file name (.pcapng or .trace)";
                return std::nullopt;
            }
            options.capture = std::string(value);
        } else if (key == "timing") {
            if (!flag(options.timing)) return std::nullopt;
        } else if (key == "timescale") {
            if (!number(key, value, 0, 1000, options.time_scale, error)) return std::nullopt;
        } else if (key == "usbinterval") {
            if (!number(key, value, 0.125, 255, options.usb.interval_ms, error)) return std::nullopt;
        } else if (key == "usbframes") {
            double frames = 0;
            if (!number(key, value, 1, 64, frames, error)) return std::nullopt;
            if (frames != static_cast<unsigned>(frames)) {
                error = "option 'usbframes' needs a whole number, not '" + std::string(value) + "'";
                return std::nullopt;
            }
            options.usb.frames = static_cast<unsigned>(frames);
        } else if (key == "uidfrom") {
            if (value != "memory" && value != "file") {
                error = "option 'uidfrom' takes 'memory' or 'file'";
                return std::nullopt;
            }
            options.uid_from = value == "memory" ? cardimage::UidFrom::Memory : cardimage::UidFrom::File;
        } else if (key == "wait") {
            double seconds = 0;
            if (!number(key, value, 0, 3600, seconds, error)) return std::nullopt;
            options.lock_wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else {
            error = "unknown option '" + std::string(key) + "'";
            return std::nullopt;
        }
    }
    if (options.write_back && options.cards.empty()) {
        error = "option 'rw' needs image files in 'cards' to write to";
        return std::nullopt;
    }
    return options;
}

}  // namespace pellam::emulated
