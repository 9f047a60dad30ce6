// The emulator driver: link_write hands the frame to the emulated reader and keeps its reply
// for the next link_read; a frame the reader does not answer leaves link_read to time out, as on
// a real link.
#include "emulator_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cardimage/image.hpp>

#include "../trace_link.hpp"
#include "demo_cards.hpp"
#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "options.hpp"

namespace pellam {

namespace {

// Tells whether a file may have changed since it was last read, from its metadata alone, so that
// the file is read when it changed and not before every frame. A file written twice within the
// timestamp's granularity keeps its time, and maybe its size: a read is trusted only when the
// file's time lay safely in the past at the moment of reading, and read again otherwise.
class FileWatch {
public:
    // True when the caller must read the file now.
    bool changed(const std::filesystem::path& path) {
        std::error_code error;
        const auto time = std::filesystem::last_write_time(path, error);
        const bool exists = !error;
        const auto size = exists ? std::filesystem::file_size(path, error) : 0;
        const Seen now{exists, exists ? time : std::filesystem::file_time_type{}, error ? 0 : size};
        if (trusted_ && now == seen_) return false;
        seen_ = now;
        trusted_ = !now.exists || std::filesystem::file_time_type::clock::now() - now.time >= settle_time;
        return true;
    }

private:
    // Well beyond the coarsest timestamps of the file systems a test or a user's script writes to.
    static constexpr std::chrono::milliseconds settle_time{50};
    struct Seen {
        bool exists = false;
        std::filesystem::file_time_type time{};
        std::uintmax_t size = 0;
        bool operator==(const Seen&) const = default;
    };
    bool trusted_ = false;
    Seen seen_;
};

struct ImageCard {
    std::shared_ptr<emulator::Card> card;
    std::filesystem::path path;
    cardimage::Format format;
    std::uint64_t saved;  // the card's generation that the file holds
};

class EmulatorLink final : public Link {
public:
    EmulatorLink(const emulated::Options& options, std::vector<ImageCard> images,
                 std::vector<std::shared_ptr<emulator::Card>> others)
        : reader_(emulator::ReaderOptions{.real_time = options.real_time, .usb = options.usb}),
          report_timing_(options.timing),
          images_(std::move(images)),
          write_back_(options.write_back),
          time_scale_(options.time_scale),
          out_file_(options.out_file) {
        for (const auto& i : images_) all_cards_.push_back(i.card);
        all_cards_.insert(all_cards_.end(), others.begin(), others.end());
        for (const auto& c : all_cards_) reader_.place(c);
    }

    // The session ends with the link: what it would have taken on a real reader.
    ~EmulatorLink() override {
        if (report_timing_) std::fputs(emulator::timing_report(reader_.timing(), reader_.usb_timing(), "pellam: ").c_str(), stderr);
    }

    std::int32_t reset() override {
        pending_size_ = 0;
        return 0;
    }

    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        if (out_file_ && out_watch_.changed(*out_file_)) follow_out_file();
        pending_size_ = reader_.exchange(bytes, pending_);
        if (write_back_) save_changes();
        return 0;
    }

    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) override {
        if (pending_size_ == 0) {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(timeout * time_scale_));
            return -1;
        }
        const std::size_t n = std::min(buffer.size(), pending_size_);
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_size_ = 0;
        return static_cast<std::int32_t>(n);
    }

private:
    // One UID a line, in hex (spaces and colons allowed); a missing file takes no card out.
    void follow_out_file() {
        std::set<std::string> out;
        std::ifstream file(*out_file_);
        for (std::string line; std::getline(file, line);) {
            std::string uid;
            for (const char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c))) uid += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (!uid.empty()) out.insert(uid);
        }
        for (const auto& card : all_cards_) {
            std::string uid;
            for (const auto b : card->uid()) {
                static constexpr char digits[] = "0123456789ABCDEF";
                uid += digits[b >> 4];
                uid += digits[b & 0x0F];
            }
            if (out.contains(uid)) reader_.remove(card);
            else reader_.place(card);  // a card already in the field stays as it is
        }
    }

    void save_changes() {
        for (auto& i : images_) {
            if (i.card->generation() == i.saved) continue;
            try {
                cardimage::save(i.card->snapshot(), i.path, i.format);
                i.saved = i.card->generation();
            } catch (const std::exception& e) {
                // The card has changed all the same; the next change tries the file again.
                std::fprintf(stderr, "pellam: cannot write the card back to '%s': %s\n", i.path.string().c_str(),
                             e.what());
            }
        }
    }

    emulator::Reader reader_;
    bool report_timing_;
    std::vector<ImageCard> images_;
    bool write_back_;
    double time_scale_;
    std::optional<std::filesystem::path> out_file_;
    FileWatch out_watch_;
    std::vector<std::shared_ptr<emulator::Card>> all_cards_;
    std::array<std::uint8_t, emulator::Reader::max_reply_frame> pending_{};
    std::size_t pending_size_ = 0;  // 0: no reply waits
};

// PELLAM_TIMING asks for the timing report as the option does: unset, empty or "0" off, "1" on.
std::optional<bool> timing_from_environment(std::string& error) {
    const char* value = std::getenv("PELLAM_TIMING");
    const std::string text = value ? value : "";
    if (text.empty() || text == "0") return false;
    if (text == "1") return true;
    error = "PELLAM_TIMING must be 0 or 1, not '" + text + "'";
    return std::nullopt;
}

}  // namespace

std::unique_ptr<Link> open_emulator_link(std::string_view text, std::string& error) {
    auto options = emulated::parse_options(text, error);
    if (!options) return nullptr;
    const auto timing = timing_from_environment(error);
    if (!timing) return nullptr;
    options->timing = options->timing || *timing;
    std::vector<ImageCard> images;
    for (const auto& file : options->cards) {
        try {
            // Changes are written back in the layout the file was read in.
            const auto format = cardimage::format_of_file(file.path);
            if (!format) {
                error = "'" + file.path.string() + "': unknown image format (use .mfd, .bin, .dump, .eml, .json, .nfc or .mct)";
                return nullptr;
            }
            auto card = emulator::make_card(cardimage::load(file.path, file.hint));
            images.push_back({card, file.path, *format, card->generation()});
        } catch (const cardimage::ImageError& e) {
            error = e.what();
            return nullptr;
        } catch (const std::exception& e) {
            error = file.path.string() + ": " + e.what();
            return nullptr;
        }
    }
    std::vector<std::shared_ptr<emulator::Card>> others;
    if (options->demo) others = emulated::demo_cards();
    std::unique_ptr<Link> link = std::make_unique<EmulatorLink>(*options, std::move(images), std::move(others));
    // PELLAM_TRACE traces every driver's link in link_init; the option alone is traced here.
    std::string ignored;
    const auto from_environment = trace_from_environment(ignored);
    if (options->trace && !(from_environment && from_environment->on))
        link = make_trace_link(std::move(link), options->trace_keys);
    return link;
}

}  // namespace pellam
