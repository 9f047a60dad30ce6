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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cardimage/files.hpp>
#include <cardimage/image.hpp>

#include <capture/file.hpp>

#include "../capture_link.hpp"
#include "../last_error.hpp"
#include "../link.hpp"
#include "../log.hpp"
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
    // rw: held for as long as the link is open, so that the file is one card, not one per process.
    std::unique_ptr<cardimage::FileLock> lock;
};

class EmulatorLink final : public Link {
  public:
    EmulatorLink(const emulated::Options& options, std::vector<ImageCard> images,
                 std::vector<std::shared_ptr<emulator::Card>> others, std::unique_ptr<capture::CaptureFile> capture)
        : capture_(std::move(capture)),
          reader_(reader_options(options)),
          report_timing_(options.timing),
          images_(std::move(images)),
          time_scale_(options.time_scale),
          out_file_(options.out_file) {
        for (const auto& i : images_) all_cards_.push_back(i.card);
        all_cards_.insert(all_cards_.end(), others.begin(), others.end());
        for (const auto& c : all_cards_) reader_.place(c);
    }

    // The session ends with the link: what it would have taken on a real reader.
    ~EmulatorLink() override {
        if (report_timing_)
            std::fputs(emulator::timing_report(reader_.timing(), reader_.usb_timing(), "pellam: ").c_str(), stderr);
    }

    std::int32_t reset() override {
        pending_size_ = 0;
        return 0;
    }

    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        if (out_file_ && out_watch_.changed(*out_file_)) follow_out_file();
        pending_size_ = reader_.exchange(bytes, pending_);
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
    emulator::ReaderOptions reader_options(const emulated::Options& options) {
        emulator::ReaderOptions reader;
        if (capture_)
            reader.air = [file = capture_.get()](std::span<const capture::AirFrame> frames) {
                for (const auto& f : frames) file->air(f);
            };
        reader.real_time = options.real_time;
        reader.usb = options.usb;
        if (options.write_back) reader.keep_change = [this](const emulator::Card& card) { return write_back(card); };
        return reader;
    }

    // One UID a line, in hex (spaces and colons allowed); a missing file takes no card out, and
    // one that cannot be read (a FIFO put in its place, say) changes nothing.
    void follow_out_file() {
        std::set<std::string> out;
        std::string text;
        std::error_code error;
        if (std::filesystem::exists(*out_file_, error)) {
            try {
                text = cardimage::read_regular_file(*out_file_, max_out_file_size);
            } catch (const std::exception& e) {
                log(LogLevel::warning, e.what());
                return;
            }
        } else if (error) {
            log(LogLevel::warning, "out=" + out_file_->string() + ": " + error.message());
            return;
        }
        std::istringstream file(text);
        for (std::string line; std::getline(file, line);) {
            std::string uid;
            for (const char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    uid += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (!uid.empty()) out.insert(uid);
        }
        for (const auto& card : all_cards_) {
            std::string uid;
            for (const auto b : card->uid()) {
                static constexpr char digits[] = "0123456789ABCDEF";
                uid += digits[b >> 4];
                uid += digits[b & 0x0F];
            }
            if (out.contains(uid))
                reader_.remove(card);
            else
                reader_.place(card);  // a card already in the field stays as it is
        }
    }

    // The reader asks before it acknowledges a change; a change not written is undone there.
    bool write_back(const emulator::Card& card) {
        const auto image =
            std::find_if(images_.begin(), images_.end(), [&](const ImageCard& i) { return i.card.get() == &card; });
        if (image == images_.end()) return true;  // a demo card: memory is all it has
        try {
            cardimage::replace_file(image->path, cardimage::to_text(card.snapshot(), image->format), image->lock.get());
            return true;
        } catch (const std::exception& e) {
            const std::string reason = "cannot write the card back to " + image->path.string() + ": " + e.what();
            set_last_error(reason + "; the card is unchanged");
            log(LogLevel::warning, reason + "; the change was refused (status 0C)");
            return false;
        }
    }

    static constexpr std::size_t max_out_file_size = 1 << 20;

    std::unique_ptr<capture::CaptureFile> capture_;  // before the reader, whose observer writes to it
    emulator::Reader reader_;
    bool report_timing_;
    std::vector<ImageCard> images_;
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

namespace {

bool listed_before(const std::filesystem::path& path, const std::vector<ImageCard>& images) {
    std::error_code error;
    return std::any_of(images.begin(), images.end(),
                       [&](const ImageCard& i) { return std::filesystem::equivalent(i.path, path, error); });
}

// An rw image is locked before it is read, so that a second emulator waiting for it reads what
// the first one left, and stays locked as long as the link lives.
std::optional<ImageCard> open_image(const emulated::CardFile& file, const emulated::Options& options,
                                    const std::vector<ImageCard>& before, std::string& error) {
    std::unique_ptr<cardimage::FileLock> lock;
    try {
        if (options.write_back) {
            if (listed_before(file.path, before)) {
                error = "'" + file.path.string() + "' is listed twice: with rw an image is one card";
                return std::nullopt;
            }
            lock = std::make_unique<cardimage::FileLock>(file.path, options.lock_wait);
            cardimage::remove_stale_temporaries(file.path);
        }
        // Changes are written back in the layout the file was read in; the file is read once.
        auto found = cardimage::load_found(file.path, file.hint, options.uid_from);
        if (!found.format) {
            error = "'" + file.path.string() + "': unknown image format (use " + cardimage::extensions_text() + ")";
            return std::nullopt;
        }
        // The file as it was read is what a write-back edits; without one it is never needed.
        if (!options.write_back) found.image->original.reset();
        auto card = emulator::make_card(std::move(*found.image));
        return ImageCard{card, file.path, *found.format, std::move(lock)};
    } catch (const cardimage::ImageError& e) {
        error = e.what();
        if (e.reason().find("say which to take") != std::string::npos) error += " (uidfrom=memory or uidfrom=file)";
    } catch (const cardimage::FileBusy& e) {
        // Held by another emulator: the connection string is right, the card is not to be had now.
        note_device_unreachable();
        error = e.what();
    } catch (const std::invalid_argument& e) {
        error = file.path.string() + ": " + e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

// A file that cannot be the list of cards out of the field is refused now, not at the first frame.
bool check_out_file(const emulated::Options& options, std::string& error) {
    if (!options.out_file) return true;
    std::error_code missing;
    if (!std::filesystem::exists(*options.out_file, missing)) {
        // Missing is fine (no card out yet); a loop of links or a folder that cannot be read is not.
        if (!missing) return true;
        error = "out=" + options.out_file->string() + ": " + missing.message();
        return false;
    }
    try {
        cardimage::read_regular_file(*options.out_file);
        return true;
    } catch (const cardimage::ImageError& e) {
        error = "out=" + e.file() + ": " + e.reason();
        return false;
    }
}

}  // namespace

std::unique_ptr<Link> open_emulator_link(std::string_view text, std::string& error) {
    auto options = emulated::parse_options(text, error);
    if (!options || !check_out_file(*options, error)) return nullptr;
    const auto timing = timing_from_environment(error);
    if (!timing) return nullptr;
    options->timing = options->timing || *timing;
    std::vector<ImageCard> images;
    for (const auto& file : options->cards) {
        auto image = open_image(file, *options, images, error);
        if (!image) return nullptr;
        images.push_back(std::move(*image));
    }
    std::vector<std::shared_ptr<emulator::Card>> others;
    if (options->demo) others = emulated::demo_cards();
    for (const auto& name : options->demo_names) others.push_back(emulated::demo_card(name));
    const std::string capture_path = options->capture.empty() ? air_capture_from_environment() : options->capture;
    std::unique_ptr<capture::CaptureFile> capture;
    if (!capture_path.empty() && !(capture = capture::CaptureFile::open_air(capture_path, error))) return nullptr;
    std::unique_ptr<Link> link =
        std::make_unique<EmulatorLink>(*options, std::move(images), std::move(others), std::move(capture));
    // PELLAM_TRACE traces every driver's link in link_init; the option alone is traced here.
    std::string ignored;
    const auto from_environment = trace_from_environment(ignored);
    if (options->trace && !(from_environment && from_environment->on))
        link = make_trace_link(std::move(link), options->trace_keys);
    return link;
}

}  // namespace pellam
