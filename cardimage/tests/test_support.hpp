// Helpers for the card image tests.
#pragma once

#include "cardimage/image.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace cardimage::test {

inline std::filesystem::path data_file(const std::string& name) {
    return std::filesystem::path(CARDIMAGE_TEST_DATA) / name;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) out.append(chunk, static_cast<std::size_t>(in.gcount()));
    return out;
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Pages 0 to 2 of a page card for the UID in bytes 0 to 2 and 4 to 7: the first byte NXP's, the
// check bytes in their places.
inline void set_uid_pages(std::vector<std::uint8_t>& memory) {
    memory[0] = 0x04;
    memory[3] = static_cast<std::uint8_t>(0x88 ^ memory[0] ^ memory[1] ^ memory[2]);
    memory[8] = static_cast<std::uint8_t>(memory[4] ^ memory[5] ^ memory[6] ^ memory[7]);
}

// A card of `family` whose bytes count up, so that a shifted or dropped unit shows.
inline Image counting_image(Family family) {
    Image image;
    image.family = family;
    image.memory.resize(memory_size(family));
    for (std::size_t i = 0; i < image.memory.size(); ++i) image.memory[i] = static_cast<std::uint8_t>(i * 7 + 1);
    image.known.assign(image.memory.size(), true);
    image.atqa = default_atqa(family);
    image.sak = default_sak(family);
    if (page_card_type(family)) set_uid_pages(image.memory);
    switch (family) {
        case Family::Ultralight:
        case Family::Ntag213:
        case Family::Ntag215:
            image.uid = {image.memory[0], image.memory[1], image.memory[2], image.memory[4],
                         image.memory[5], image.memory[6], image.memory[7]};
            break;
        case Family::Iso14443_4:
            image.uid = bytes({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
            break;
        default:
            image.uid.assign(image.memory.begin(), image.memory.begin() + 4);
    }
    return image;
}

// A blank card of `family` as a real one is: a UID with its check bytes, every trailer in
// transport configuration (keys FF, access bits FF 07 80).
inline Image blank_image(Family family) {
    Image image;
    image.family = family;
    image.memory.assign(memory_size(family), 0);
    image.known.assign(image.memory.size(), true);
    image.atqa = default_atqa(family);
    image.sak = default_sak(family);
    if (page_card_type(family)) {
        image.memory[1] = 0x5E, image.memory[2] = 0x71, image.memory[4] = 0x2A, image.memory[7] = 0x90;
        set_uid_pages(image.memory);
        image.uid = {image.memory[0], image.memory[1], image.memory[2], image.memory[4],
                     image.memory[5], image.memory[6], image.memory[7]};
        return image;
    }
    image.memory[0] = 0xB4, image.memory[1] = 0x37, image.memory[2] = 0x0C, image.memory[3] = 0x59;
    image.memory[4] = 0xB4 ^ 0x37 ^ 0x0C ^ 0x59;
    image.uid.assign(image.memory.begin(), image.memory.begin() + 4);
    for (std::size_t s = 0; s < sector_count(family); ++s) {
        auto* t = image.memory.data() + trailer_of_sector(s) * 16;
        std::fill_n(t, 16, 0xFF);
        t[6] = 0xFF, t[7] = 0x07, t[8] = 0x80, t[9] = 0x69;
    }
    return image;
}

// A scratch folder, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() / ("cardimage-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            out.push_back(entry.path().filename().string());
        return out;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace cardimage::test
