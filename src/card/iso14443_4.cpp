// ISO/IEC 14443-4 block transport: the reader runs the block protocol, these carry its ends.
#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_RATS(uint8_t p1, uint8_t* ats) {
    return run(Frame{0x7A}.byte(p1), SelfCountedCopy{ats});
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_DeSelect(uint8_t p1) { return run(Frame{0x7B}.byte(p1)); }

TALVEX_API uint8_t TALVEX_CALL TALVEX_DSFBTrans(const uint8_t* src, uint8_t len, uint8_t* dst, uint8_t* dst_len) {
    return run(Frame{0x7D}.bytes(src, len), LengthCountedCopy{dst, dst_len});
}

}  // extern "C"
