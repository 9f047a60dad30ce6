// Drives an emulated reader frame by frame, as the library would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <cardrules/card_types.hpp>

#include "emulator/classic.hpp"
#include "emulator/frame.hpp"
#include "emulator/page_card.hpp"
#include "emulator/reader.hpp"
#include "emulator/shc1102.hpp"
#include "emulator/type4.hpp"

namespace emulator::test {

using Bytes = std::vector<std::uint8_t>;

struct Answer {
    Status status;
    Bytes data;
};

inline Answer send(Reader& reader, std::uint8_t code, const Bytes& data = {}) {
    const auto reply = reader.exchange(make_frame(code, data));
    if (!reply) {
        ADD_FAILURE() << "no reply to command " << int(code);
        return {Status::NoCard, {}};
    }
    const Bytes& f = *reply;
    EXPECT_EQ(f.size(), f[2] + 4u);
    EXPECT_EQ(bcc(std::span(f).first(f.size() - 1)), f.back());
    return {static_cast<Status>(f[1]), Bytes(f.begin() + 3, f.end() - 1)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline const ClassicKey transport_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline Bytes key_bytes(const ClassicKey& k) { return {k.begin(), k.end()}; }

// A blank Classic card in transport configuration.
inline std::shared_ptr<ClassicCard> blank_classic(ClassicSize size, Bytes uid = {0x11, 0x22, 0x33, 0x44}) {
    const std::size_t bytes = size == ClassicSize::Mini ? 320
                              : size == ClassicSize::K1 ? 1024
                              : size == ClassicSize::K2 ? 2048
                                                        : 4096;
    Bytes memory(bytes, 0);
    std::copy(uid.begin(), uid.end(), memory.begin());
    const std::array<std::uint8_t, 16> trailer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                               0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t b = 0; b < bytes / 16; ++b)
        if ((b < 128 && b % 4 == 3) || (b >= 128 && b % 16 == 15))
            std::copy(trailer.begin(), trailer.end(), memory.begin() + static_cast<std::ptrdiff_t>(b * 16));
    const std::uint16_t atqa = uid.size() == 10          ? 0x0084
                               : uid.size() == 7         ? 0x0044
                               : size == ClassicSize::K4 ? 0x0002
                                                         : 0x0004;
    const std::uint8_t sak = size == ClassicSize::Mini ? 0x09
                             : size == ClassicSize::K1 ? 0x08
                             : size == ClassicSize::K2 ? 0x19
                                                       : 0x18;
    return std::make_shared<ClassicCard>(size, std::move(uid), atqa, sak, std::move(memory));
}

inline std::shared_ptr<PageCard> blank_page_card(PageLayout layout, std::array<std::uint8_t, 7> uid = {
                                                                        0x04, 0x1A, 0x74, 0xD9, 0xA1, 0x25, 0x81}) {
    Bytes memory = page_card_header(uid);
    memory.resize(layout.pages * 4, 0);
    return std::make_shared<PageCard>(layout, 0x0044, 0x00, std::move(memory));
}

// halt, request, anticollision and select over every cascade level: the SAK, or the failing
// status. The halt first lets a card that is still selected answer the request again.
inline Answer activate(Reader& reader, std::uint8_t mode = 0x52) {
    send(reader, 0x45);
    auto a = send(reader, 0x41, {mode});
    if (a.status != Status::Ok) return a;
    for (std::uint8_t sel : {0x93, 0x95, 0x97}) {
        a = send(reader, 0x74, {sel, 0x20});
        if (a.status != Status::Ok) return a;
        const Bytes serial = a.data;
        a = send(reader, 0x75, cat({{sel}, serial}));
        if (a.status != Status::Ok || (a.data.at(0) & 0x04) == 0) return a;
    }
    return a;
}

// A fixture for an ISO 14443-4 card in the reader's field: APDUs through the reader, and RATS
// answered with the ATS of the card type's row, or with the one a test gives the card.
class ProtocolCardTest : public ::testing::Test {
  protected:
    explicit ProtocolCardTest(cardrules::CardType type, ReaderOptions options = {})
        : reader(std::move(options)), type_(type) {}

    // The response APDU to one command APDU, which the reader carries without complaint.
    Bytes apdu(const Bytes& command) {
        const auto a = send(reader, 0x7D, command);
        EXPECT_EQ(a.status, Status::Ok);
        return a.data;
    }
    void enter_protocol() {
        const auto ats = cardrules::row(type_).ats.span();
        enter_protocol(Bytes(ats.begin(), ats.end()), 0x50);
    }
    // RATS with this parameter byte (FSDI and CID), answered with `ats`.
    void enter_protocol(const Bytes& ats, std::uint8_t param) {
        const auto a = send(reader, 0x7A, {param});
        ASSERT_EQ(a.status, Status::Ok);
        ASSERT_EQ(a.data, ats);
    }

    Reader reader;

  private:
    cardrules::CardType type_;
};

}  // namespace emulator::test
