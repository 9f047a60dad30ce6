// End-to-end tests: the real library, through the stand-in link library, against the emulated
// reader, configured per test by PELLAM_LINK and card images written into a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
// The C runtime's own names; the test, TALVEX.dll and Pellam.DLL share its environment.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#else
#include <unistd.h>
#endif

#include <cardimage/image.hpp>

#include "talvex.h"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes transport_key(6, 0xFF);

// A blank card in transport configuration: every key FF, access bits FF 07 80 69.
inline cardimage::Image classic_image(cardimage::Family family, Bytes uid) {
    cardimage::Image image;
    image.family = family;
    image.uid = uid;
    image.atqa = uid.size() == 7 ? 0x0044 : cardimage::default_atqa(family);
    image.sak = cardimage::default_sak(family);
    image.memory.assign(cardimage::memory_size(family), 0);
    std::copy(uid.begin(), uid.end(), image.memory.begin());
    if (uid.size() == 4) image.memory[4] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3];
    for (std::size_t s = 0; s < cardimage::sector_count(family); ++s) {
        auto t = image.memory.begin() + static_cast<std::ptrdiff_t>(cardimage::trailer_of_sector(s) * 16);
        std::fill_n(t, 16, 0xFF);
        t[6] = 0xFF, t[7] = 0x07, t[8] = 0x80, t[9] = 0x69;
    }
    image.known.assign(image.memory.size(), true);
    return image;
}

// A blank page card: the UID with its check bytes in pages 0 to 2, everything else zero.
inline cardimage::Image page_image(cardimage::Family family, Bytes uid) {
    cardimage::Image image;
    image.family = family;
    image.uid = uid;
    image.atqa = cardimage::default_atqa(family);
    image.sak = cardimage::default_sak(family);
    image.memory.assign(cardimage::memory_size(family), 0);
    if (uid.size() == 7) {
        const Bytes head{uid[0], uid[1], uid[2], static_cast<std::uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]),  uid[3],
                         uid[4], uid[5], uid[6], static_cast<std::uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6])};
        std::copy(head.begin(), head.end(), image.memory.begin());
    } else {
        std::copy(uid.begin(), uid.end(), image.memory.begin());
    }
    image.known.assign(image.memory.size(), true);
    return image;
}

// A fresh folder for the test's images, removed afterwards, and PELLAM_LINK set for the test.
class EmulatedReader : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("talvex-e2e-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv("PELLAM_LINK");
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path save(const cardimage::Image& image, const std::string& name) {
        const auto path = dir_ / name;
        cardimage::save(image, path, *cardimage::format_for(path));
        return path;
    }
    // Opens the link with this connection string; the time-outs of a link that gets no reply are
    // cut to a hundredth unless the string says otherwise.
    int open(const std::string& connection) {
        ::setenv("PELLAM_LINK", connection.c_str(), 1);
        return TALVEX_init();
    }
    void open_cards(const std::vector<std::filesystem::path>& images, const std::string& extra = "") {
        std::string list;
        for (const auto& p : images) list += (list.empty() ? "" : ";") + p.string();
        ASSERT_EQ(open("emulator:cards=" + list + ",timescale=0.01" + extra), 0);
    }

    std::filesystem::path dir_;
};

// A request with this mode, then anticollision and select through the cascade exports: the final
// SAK, or -1 when a step fails.
inline int wake_and_select(std::uint8_t mode, std::uint32_t* serial = nullptr) {
    std::uint16_t atq = 0;
    if (TALVEX_request(mode, &atq) != 0) return -1;
    for (std::uint8_t sel : {0x93, 0x95}) {
        std::uint32_t snr = 0;
        std::uint8_t sak = 0;
        if (TALVEX_CaseAnticoll(0x20, sel, &snr) != 0 || TALVEX_CaseSelect(sel, snr, &sak) != 0) return -1;
        if (serial) *serial = snr;
        if ((sak & 0x04) == 0) return sak;
    }
    return -1;
}

// Halt first, so that a card still selected answers the wake-up again.
inline int activate() {
    TALVEX_halt();
    return wake_and_select(0x52);
}

// Selects the first card in the field whose final SAK is the one asked for, halting the others on
// the way: a field reset, then REQA rounds, which halted cards do not answer.
inline bool select_card_with_sak(int wanted) {
    TALVEX_reset(0);
    for (int round = 0; round < 8; ++round) {
        const int sak = wake_and_select(0x26);
        if (sak == wanted) return true;
        if (sak < 0) return false;
        TALVEX_halt();
    }
    return false;
}

}  // namespace e2e
