#include "cardimage/image.hpp"

#include "cardimage/files.hpp"
#include "internal.hpp"

#include <stdexcept>

namespace cardimage {

ImageError::ImageError(std::string file, std::size_t line, std::string reason)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + reason),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

namespace detail {

std::string read_whole_file(const std::filesystem::path& path) { return read_regular_file(path); }

}  // namespace detail

Image load(const std::filesystem::path& path, std::optional<Family> hint, UidFrom uid_from) {
    return detail::read_file_bytes(detail::read_whole_file(path), path, path.string(), hint, uid_from);
}

Image load(const std::filesystem::path& path, Format format, std::optional<Family> hint, UidFrom uid_from) {
    return from_text(detail::read_whole_file(path), format, path.string(), hint, uid_from);
}

FoundImage load_found(const std::filesystem::path& path, std::optional<Family> hint, UidFrom uid_from) {
    std::string text;
    try {
        text = detail::read_whole_file(path);
    } catch (const ImageError&) {
        // As format_of_file() has it: a file that cannot be read is in the format of its name,
        // and the failure to read it is load()'s to report.
        if (!format_for(path)) return {};
        throw;
    }
    FoundImage found{detail::format_of_content(path, text), std::nullopt};
    if (found.format) found.image = detail::read_file_bytes(text, path, path.string(), hint, uid_from);
    return found;
}

std::optional<Format> format_of_file(const std::filesystem::path& path) {
    const auto by_name = format_for(path);
    try {
        return detail::format_of_content(path, detail::read_whole_file(path));
    } catch (const ImageError&) {
        return by_name;  // a file that cannot be read is load()'s to report
    }
}

void save(const Image& image, const std::filesystem::path& path, Format format, const WriteOptions& options) {
    replace_file(path, to_text(image, format, options));
}

}  // namespace cardimage
