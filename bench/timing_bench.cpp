// What three everyday transactions would take on a real reader, by the emulated reader's timing
// model, beside the arithmetic floor of the same exchanges: one USB frame each way per exchange
// and the bytes the card commands carry at 106 kbit/s, with no framing, no waiting and no
// programming. The model's figure must lie above the floor; how far above says what the waits,
// the framing and the reader's work add.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cardrules/uid.hpp>

#include "bench_support.hpp"
#include "emulator/image.hpp"

#include "emulator/page_card.hpp"
#include "emulator/reader.hpp"
#include "emulator/type4.hpp"

namespace {

using bench::Bytes;
using bench::frame;

struct Session {
    emulator::Reader reader;
    std::size_t exchanges = 0;
    std::size_t card_bytes = 0;  // command code, command data and reply data of the card commands

    explicit Session(std::shared_ptr<emulator::Card> card) { reader.place(std::move(card)); }

    Bytes send(std::uint8_t code, const Bytes& data) {
        const auto reply = reader.exchange(frame(code, data));
        if (!reply || reply->size() < 4 || (*reply)[1] != 0)
            throw std::runtime_error("command " + std::to_string(code) + " failed");
        ++exchanges;
        card_bytes += 1 + data.size() + (*reply)[2];
        return Bytes(reply->begin() + 3, reply->end() - 1);
    }
    // Wake-up, then anticollision and select at every cascade level the UID needs.
    void activate() {
        send(0x41, {0x52});
        for (const std::uint8_t level : cardrules::uid::select_codes) {
            Bytes serial = send(0x74, {level, cardrules::uid::nvb_none_known});
            serial.insert(serial.begin(), level);
            if (cardrules::uid::uid_complete(send(0x75, serial).at(0))) return;
        }
    }
    // The model's figure and the floor, in milliseconds.
    void print(const char* name, const char* key) const {
        const auto total = reader.timing().total();
        const double model_ms = total.cost.total_us() / 1000;
        const auto& usb = reader.usb_timing();
        const double floor_ms = static_cast<double>(exchanges) * 2 * usb.interval_ms * usb.frames +
                                static_cast<double>(card_bytes) * 8 / 106.0;
        std::printf("%-28s %4zu exchanges  model %8.1f ms  floor %8.1f ms  model/floor %.2f\n", name, exchanges,
                    model_ms, floor_ms, model_ms / floor_ms);
        bench::figure(std::string("timing.") + key + ".exchanges", static_cast<double>(exchanges), 0);
        bench::figure(std::string("timing.") + key + ".model_ms", model_ms, 1);
        bench::figure(std::string("timing.") + key + ".floor_ms", floor_ms, 1);
        if (total.cost.bound_us > total.cost.air_us)
            bench::figure(std::string("timing.") + key + ".bound_ms", total.cost.bound_total_us() / 1000, 1);
    }
};

// Every sector authenticated with the transport key and its four blocks read, then a halt.
void classic_dump() {
    Session s(emulator::make_card(bench::blank_1k()));
    s.activate();
    for (std::uint8_t sector = 0; sector < 16; ++sector) {
        const auto first = static_cast<std::uint8_t>(sector * 4);
        s.send(0x73, {0x60, first, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        for (std::uint8_t b = 0; b < 4; ++b) s.send(0x46, {static_cast<std::uint8_t>(first + b)});
    }
    s.send(0x45, {});
    s.print("blank Classic 1K dump", "classic_1k_dump");
}

// The sixteen pages of an Ultralight, four at a read, then a halt.
void ultralight_dump() {
    const std::array<std::uint8_t, 7> uid{0x04, 0x5E, 0x21, 0x9A, 0x33, 0x61, 0x80};
    auto memory = emulator::page_card_header(uid);
    memory.resize(64, 0);
    Session s(std::make_shared<emulator::PageCard>(emulator::PageLayout::ultralight(), 0x0044, 0x00, memory));
    s.activate();
    for (std::uint8_t page = 0; page < 16; page += 4) s.send(0x46, {page});
    s.send(0x45, {});
    s.print("Ultralight dump", "ultralight_dump");
}

// RATS, the NDEF application and its capability container, the NDEF file's length and message,
// then a deselect: how a phone-style reader takes a Type 4 tag's NDEF message.
void type4_ndef_read() {
    const std::string text = "Hello from the Type 4 card";
    Bytes message{0xD1, 0x01, static_cast<std::uint8_t>(text.size() + 3), 0x54, 0x02, 'e', 'n'};
    message.insert(message.end(), text.begin(), text.end());
    Bytes file{0x00, static_cast<std::uint8_t>(message.size())};
    file.insert(file.end(), message.begin(), message.end());
    file.resize(256, 0);
    Session s(
        std::make_shared<emulator::Type4Card>(Bytes{0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, 0x0344, 0x20, file));
    s.activate();
    s.send(0x7A, {0x50});
    s.send(0x7D, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00});
    s.send(0x7D, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03});
    s.send(0x7D, {0x00, 0xB0, 0x00, 0x00, 0x0F});
    s.send(0x7D, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04});
    const Bytes length = s.send(0x7D, {0x00, 0xB0, 0x00, 0x00, 0x02});
    const std::size_t size = length.at(1);
    for (std::size_t at = 2; at < size + 2; at += 58) {
        const auto chunk = static_cast<std::uint8_t>(std::min<std::size_t>(58, size + 2 - at));
        s.send(0x7D, {0x00, 0xB0, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at), chunk});
    }
    s.send(0x7B, {0x00});
    s.print("Type 4 NDEF read", "type4_ndef_read");
}

}  // namespace

int main() {
    try {
        std::printf("on a real reader by the timing model (USB polled every 1 ms, one frame a transfer)\n");
        classic_dump();
        ultralight_dump();
        type4_ndef_read();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex_timing_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
