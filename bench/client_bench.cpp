// The jobs of the C++ client library against the emulated reader behind the link library's seam:
// the exchanges each job makes (counter "exchanges") and its time, the reader's time included.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cardimage/image.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/ndef.hpp>
#include <talvex/client.hpp>

#include "card_images.hpp"
#include "emulated_link.hpp"

namespace {

using cardimage::Family;
using client_test::Bytes;
namespace classic = cardrules::classic;

cardimage::Image classic_card(Family family, classic::Size, std::uint16_t atqa, std::uint8_t sak) {
    return client_test::classic_card(family, {0xC1, 0x5A, 0x7E, 0x03}, atqa, sak);
}

// Sectors 0 to 3 with keys of their own, key B secret (trailer condition 011), the rest blank.
cardimage::Image classic_with_keys() {
    auto image = client_test::classic_1k();
    for (std::uint8_t s = 0; s < 4; ++s)
        client_test::set_trailer(image, s, Bytes(6, static_cast<std::uint8_t>(0xA0 + s)), {0x7F, 0x07, 0x88, 0x40},
                                 Bytes(6, static_cast<std::uint8_t>(0xB0 + s)));
    return image;
}

cardimage::Image page_card(Family family, std::size_t pages, std::uint8_t cc_size) {
    return client_test::page_card(family, pages, {0x04, 0x5E, 0x21, 0x9A, 0x33, 0x61, 0x80},
                                  {0xE1, 0x10, cc_size, 0x00});
}

cardimage::Image type4_card() {
    const auto text = cardrules::ndef::text_record("Hello from the Type 4 card", "en");
    return client_test::type4_card({0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80},
                                   cardrules::ndef::encode_message({*text}));
}

// Runs `job` on a reader over `cards`, reporting the exchanges of one run.
template <class Job>
void run_job(benchmark::State& state, const std::vector<cardimage::Image>& cards, Job job) {
    client_test::EmulatedLink link;
    for (const auto& c : cards) link.place(c);
    talvex::Reader reader;
    const std::size_t before = link.frames.size();
    for (auto _ : state) job(reader);
    state.counters["exchanges"] = static_cast<double>(link.frames.size() - before) /
                                  static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

talvex::CardInfo found(talvex::Reader& reader) {
    reader.reset_field();
    auto card = reader.activate_next(talvex::Wake::Idle);
    if (!card) throw std::runtime_error("no card");
    return *card;
}

void dump_classic(benchmark::State& state, const cardimage::Image& image, const talvex::KeyDictionary& keys) {
    run_job(state, {image}, [&](talvex::Reader& r) {
        const auto card = found(r);
        benchmark::DoNotOptimize(talvex::dump_classic(r, card, keys, {talvex::Selection::AlreadySelected, true}));
    });
}

// Each job counts from a field reset: the reset, activation by anticollision, then the job.
void BM_DumpBlank1K(benchmark::State& s) {
    dump_classic(s, classic_card(Family::Classic1K, classic::Size::K1, 0x0004, 0x08),
                 talvex::KeyDictionary::well_known());
}
void BM_DumpBlankMini(benchmark::State& s) {
    dump_classic(s, classic_card(Family::ClassicMini, classic::Size::Mini, 0x0004, 0x09),
                 talvex::KeyDictionary::well_known());
}
void BM_DumpBlank4K(benchmark::State& s) {
    dump_classic(s, classic_card(Family::Classic4K, classic::Size::K4, 0x0002, 0x18),
                 talvex::KeyDictionary::well_known());
}
// The keys listed in sector order, the well-known keys after them.
void BM_DumpWithKeyList(benchmark::State& s) {
    auto keys = talvex::KeyDictionary::parse(
        "A0A0A0A0A0A0\nB0B0B0B0B0B0\nA1A1A1A1A1A1\nB1B1B1B1B1B1\nA2A2A2A2A2A2\nB2B2B2B2B2B2\nA3A3A3A3A3A3\nB3B3B3B3B3B3"
        "\n",
        "card.keys");
    keys.add(talvex::KeyDictionary::well_known());
    dump_classic(s, classic_with_keys(), keys);
}
void BM_DumpUltralight(benchmark::State& s) {
    run_job(s, {page_card(Family::Ultralight, 16, 0x06)}, [](talvex::Reader& r) {
        const auto card = found(r);
        benchmark::DoNotOptimize(talvex::dump_pages(r, card, talvex::Selection::AlreadySelected));
    });
}
void BM_DumpNtag213(benchmark::State& s) {
    run_job(s, {page_card(Family::Ntag213, 45, 0x12)}, [](talvex::Reader& r) {
        const auto card = found(r);
        benchmark::DoNotOptimize(talvex::dump_pages(r, card, talvex::Selection::AlreadySelected));
    });
}
void BM_NdefType4(benchmark::State& s) {
    run_job(s, {type4_card()}, [](talvex::Reader& r) {
        const auto card = found(r);
        benchmark::DoNotOptimize(talvex::read_ndef(r, card, {}, talvex::Selection::AlreadySelected));
    });
}
void BM_Scan(benchmark::State& s) {
    std::vector<cardimage::Image> cards;
    for (std::int64_t i = 0; i < s.range(0); ++i) {
        cards.push_back(
            client_test::classic_1k({0x30, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 13), 0x77}));
    }
    run_job(s, cards, [](talvex::Reader& r) { benchmark::DoNotOptimize(talvex::scan(r)); });
}

BENCHMARK(BM_DumpBlank1K);
BENCHMARK(BM_DumpBlankMini);
BENCHMARK(BM_DumpBlank4K);
BENCHMARK(BM_DumpWithKeyList);
BENCHMARK(BM_DumpUltralight);
BENCHMARK(BM_DumpNtag213);
BENCHMARK(BM_NdefType4);
BENCHMARK(BM_Scan)->Arg(1)->Arg(2)->Arg(4)->Arg(10)->Arg(16)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
