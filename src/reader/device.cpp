// Commands addressed to the reader itself.
#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

namespace {
// The reader answers the buzzer only when the last beep has ended.
constexpr std::uint32_t kBuzzerWaitPerBeep = 500;
}  // namespace

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_reset(uint8_t p1) { return run(Frame{0x4E}.byte(p1)); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_close(void) { return run(Frame{0x3F}); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_config(void) { return run(Frame{0x52}); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_get_info(uint8_t* info) { return run(Frame{0x4F}, LengthCountedCopy{info}); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_set_control_bit(void) { return run(Frame{0x50}); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_clr_control_bit(void) { return run(Frame{0x51}); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_buzzer(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4) {
    return run(Frame{0x60}.byte(p1).byte(p2).byte(p3).byte(p4).reply_timeout(kBuzzerWaitPerBeep * p4));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_read_E2(uint8_t addr, uint8_t count, uint8_t* dst) {
    return run(Frame{0x61}.byte(addr).byte(count), FixedCopy{dst, count});
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_write_E2(uint8_t addr, uint8_t count, const uint8_t* src) {
    return run(Frame{0x62}.byte(addr).byte(count).bytes(src, count));
}

}  // extern "C"
