// Page cards and SHC1102 cards.
#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

namespace {
constexpr std::size_t kPageSize = 4;
constexpr std::size_t kHalfBlock = 8;
// The block write carries 16 bytes; a page write through it fills the rest with zeros.
constexpr std::size_t kBlockPadding = 12;
}  // namespace

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_ULwrite(uint8_t addr, const uint8_t* data) {
    return run(Frame{0x76}.byte(addr).bytes(data, kPageSize));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_Lread(uint8_t block, uint8_t* data) {
    return run(Frame{0x46}.byte(block), FixedCopy{data, kHalfBlock});
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_Lwrite(uint8_t block, const uint8_t* data) {
    return run(Frame{0x47}.byte(block).bytes(data, kPageSize).zeros(kBlockPadding));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_authshc1102(uint8_t p1, const uint8_t* key) {
    return run(Frame{0x80}.byte(p1).bytes(key, kPageSize));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_readshc1102(uint8_t addr, uint8_t* data) {
    return run(Frame{0x81}.byte(addr), FixedCopy{data, kPageSize});
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_writeshc1102(uint8_t addr, const uint8_t* data) {
    return run(Frame{0x82}.byte(addr).bytes(data, kPageSize));
}

}  // extern "C"
