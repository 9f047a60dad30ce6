// Card activation: from idle to selected and back to halt.
#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_request(uint8_t mode, uint16_t* atq) {
    return run(Frame{0x41}.byte(mode), le16_into(atq));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll(uint8_t p1, uint32_t* snr) {
    return run(Frame{0x42}.byte(p1), le32_into(snr));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll2(uint8_t p1, uint8_t p2, uint32_t* snr) {
    return run(Frame{0x71}.byte(p1).byte(p2), le32_into(snr));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_select(uint32_t snr, uint8_t* size) {
    return run(Frame{0x43}.le32(snr), byte_into(size));
}

// The reader takes the selector byte first, so the arguments travel swapped.
TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseAnticoll(uint8_t p1, uint8_t p2, uint32_t* snr) {
    return run(Frame{0x74}.byte(p2).byte(p1), le32_into(snr));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseSelect(uint8_t p1, uint32_t snr, uint8_t* size) {
    return run(Frame{0x75}.byte(p1).le32(snr), byte_into(size));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_halt(void) { return run(Frame{0x45}); }

}  // extern "C"
