// One session against whatever PELLAM_LINK names, as a separate process: "write" puts a pattern
// into block 4 and a new key A into sector 1; "check" authenticates with that key and verifies
// the pattern; "decrement" takes 1 from the value block 8 with the transport key. The exit status
// tells how far it got (for a refused decrement, 16 + the reader's status).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "talvex.h"

namespace {

const std::uint8_t transport_key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::uint8_t new_key[6] = {0x6B, 0x65, 0x79, 0x41, 0x31, 0x32};

int select_card() {
    std::uint16_t atq = 0;
    std::uint32_t snr = 0;
    std::uint8_t sak = 0;
    if (TALVEX_request(0x52, &atq) != 0 || TALVEX_anticoll(0, &snr) != 0 || TALVEX_select(snr, &sak) != 0) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    if (TALVEX_init() != 0) return 2;
    if (select_card() != 0) return 3;
    std::uint8_t pattern[16];
    for (int i = 0; i < 16; ++i) pattern[i] = static_cast<std::uint8_t>(0xC0 + i);
    if (std::strcmp(argv[1], "write") == 0) {
        if (TALVEX_authkey(0x00, transport_key, 4) != 0) return 4;
        if (TALVEX_write(4, pattern) != 0) return 5;
        if (TALVEX_changepwd(0, 1, new_key) != 0) return 6;
        return 0;
    }
    if (std::strcmp(argv[1], "decrement") == 0) {
        if (TALVEX_authkey(0x00, transport_key, 8) != 0) return 4;
        const std::int32_t one = 1;
        const auto status = TALVEX_value(0xC0, 8, &one, 8);
        return status == 0 ? 0 : 16 + (status & 0x0F);
    }
    if (std::strcmp(argv[1], "check") == 0) {
        if (TALVEX_authkey(0x00, new_key, 4) != 0) return 7;
        std::uint8_t block[16];
        if (TALVEX_read(4, block) != 0) return 8;
        return std::memcmp(block, pattern, 16) == 0 ? 0 : 9;
    }
    return 64;
}
