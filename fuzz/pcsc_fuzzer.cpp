// The PC/SC driver's handling of a client's APDUs: the short-APDU parser, and every command a
// client sends to a powered card (pseudo-APDUs of class FF and those passed to the card), through
// the client library and libtalvex to the emulated reader with the demo cards, a fresh field for
// every input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <talvex/client.hpp>
#include "apdu.hpp"
#include "fuzz_support.hpp"
#include "slot.hpp"

namespace {

void check(bool holds, const char* what) {
    if (!holds) fuzz::finding("pcsc_fuzzer", what);
}

void parse(const std::vector<std::uint8_t>& command) {
    const auto apdu = talvex_pcsc::parse_apdu(command);
    if (!apdu) return;
    check(apdu->data.size() <= 255, "a short APDU with more than 255 bytes of data");
    check(apdu->data.empty() || (apdu->data.data() >= command.data() &&
                                 apdu->data.data() + apdu->data.size() <= command.data() + command.size()),
          "APDU data outside the command");
    check(!apdu->ne || (*apdu->ne >= 1 && *apdu->ne <= 256), "an Le outside 1 to 256");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("PELLAM_LINK", "emulator:demo,timescale=0", 1);
    ::unsetenv("PELLAM_TRACE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Opening the reader opens the link again: a fresh field of demo cards for every input.
    std::optional<talvex::Reader> reader;
    try {
        reader.emplace();
    } catch (const talvex::Error&) {
        fuzz::finding("pcsc_fuzzer", "the emulated reader does not open");
    }
    talvex_pcsc::Slot slot(*reader);
    const bool powered = slot.power_up() == talvex_pcsc::Outcome::Ok;
    check(powered, "the demo field gives no card");
    while (input.remaining_bytes() > 0) {
        const auto command = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 270));
        parse(command);
        talvex_pcsc::Bytes response;
        if (slot.transmit(command, response) == talvex_pcsc::Outcome::Ok)
            check(response.size() >= 2 && response.size() <= 258, "a response without its status word, or too long");
    }
    return 0;
}
