#include "capture_link.hpp"

#include <cstdlib>
#include <vector>

#include <capture/file.hpp>

#include "trace_link.hpp"

namespace pellam {

namespace {

class CaptureLink final : public Link {
  public:
    CaptureLink(std::unique_ptr<Link> inner, std::unique_ptr<capture::CaptureFile> file)
        : inner_(std::move(inner)), file_(std::move(file)) {}

    std::int32_t reset() override {
        const auto r = inner_->reset();
        file_->link(capture::LinkEvent::Reset, {}, false);
        return r;
    }

    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t timeout) override {
        put(capture::LinkEvent::HostToReader, '>', bytes);
        last_.assign(bytes.begin(), bytes.end());
        return inner_->write(bytes, timeout);
    }

    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t timeout) override {
        const auto r = inner_->read(buffer, timeout);
        if (r < 0)
            file_->link(capture::LinkEvent::NoReply, {}, false);
        else
            put(capture::LinkEvent::ReaderToHost, '<', buffer.first(static_cast<std::size_t>(r)));
        return r;
    }

  private:
    void put(capture::LinkEvent event, char direction, std::span<const std::uint8_t> frame) {
        const auto ranges = masked_ranges(direction, frame, last_);
        if (ranges.empty()) return file_->link(event, frame, false);
        std::vector<std::uint8_t> masked(frame.begin(), frame.end());
        for (const auto& [first, end] : ranges)
            for (std::size_t i = first; i < end && i < masked.size(); ++i) masked[i] = 0;
        file_->link(event, masked, true);
    }

    std::unique_ptr<Link> inner_;
    std::unique_ptr<capture::CaptureFile> file_;
    std::vector<std::uint8_t> last_;
};

}  // namespace

std::optional<std::unique_ptr<Link>> capture_link_from_environment(std::unique_ptr<Link>& inner, std::string& error) {
    const char* path = std::getenv("PELLAM_CAPTURE_LINK");
    if (!path || !*path) return std::nullopt;
    auto file = capture::CaptureFile::open_link(path, error);
    if (!file) {
        error = "PELLAM_CAPTURE_LINK: " + error;
        return std::unique_ptr<Link>{};
    }
    return std::unique_ptr<Link>(std::make_unique<CaptureLink>(std::move(inner), std::move(file)));
}

std::string air_capture_from_environment() {
    const char* path = std::getenv("PELLAM_CAPTURE");
    return path ? path : "";
}

}  // namespace pellam
