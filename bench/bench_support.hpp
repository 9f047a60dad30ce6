// What the benchmarks share: the card they work on, the frames of a whole 1K dump, paired
// timing that alternates the two sides in one loop, and figures printed in one form that
// scripts/bench-figures takes into the READMEs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <cardimage/image.hpp>

#include "emulator/frame.hpp"

namespace bench {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A blank Classic card in transport configuration, every key FF.
inline cardimage::Image blank_classic(cardimage::Family family, Bytes uid = {0xC1, 0x5A, 0x7E, 0x03}) {
    cardimage::Image image;
    image.family = family;
    image.uid = uid;
    image.atqa = cardimage::default_atqa(image.family);
    image.sak = cardimage::default_sak(image.family);
    image.memory.assign(cardimage::memory_size(family), 0x3C);
    std::copy(uid.begin(), uid.end(), image.memory.begin());
    image.memory[4] = static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    for (std::size_t s = 0; s < cardimage::sector_count(family); ++s) {
        auto t = image.memory.begin() + static_cast<std::ptrdiff_t>(cardimage::trailer_of_sector(s) * 16);
        std::fill_n(t, 16, 0xFF);
        t[6] = 0xFF, t[7] = 0x07, t[8] = 0x80, t[9] = 0x69;
    }
    image.known.assign(image.memory.size(), true);
    return image;
}

inline cardimage::Image blank_1k(Bytes uid = {0xC1, 0x5A, 0x7E, 0x03}) {
    return blank_classic(cardimage::Family::Classic1K, std::move(uid));
}

inline Bytes frame(std::uint8_t code, const Bytes& data) { return emulator::make_frame(code, data); }

// The median of a sample; the sample is reordered.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Times a and b in turn, rounds times, each run repeated batch times, so that a change of load
// on the machine falls on both alike. Medians of the time per run, in nanoseconds.
struct Paired {
    double a_ns, b_ns;
    double ratio() const { return a_ns > 0 ? b_ns / a_ns : 0; }
};
template <class A, class B>
Paired paired(int rounds, int batch, A&& a, B&& b) {
    std::vector<double> ta, tb;
    auto time = [batch](auto& run) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) run();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch;
    };
    for (int r = 0; r < rounds; ++r) {
        ta.push_back(time(a));
        tb.push_back(time(b));
    }
    return {median(ta), median(tb)};
}

// One figure, in the form the figures script reads: "figure NAME VALUE", with that many decimals
// (or three significant digits).
inline void figure(const std::string& name, double value, int decimals = -1) {
    if (decimals < 0)
        std::printf("figure %s %.3g\n", name.c_str(), value);
    else
        std::printf("figure %s %.*f\n", name.c_str(), decimals, value);
}

}  // namespace bench
