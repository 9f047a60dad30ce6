// Authentication to card sectors and the reader's key store.
#include "../link/frame.hpp"
#include "talvex.h"

using namespace talvex;

namespace {
constexpr std::size_t kKeySize = 6;
}

extern "C" {

TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication(uint8_t mode, uint8_t p2) {
    return run(Frame{0x44}.byte(mode).byte(p2));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication2(uint8_t mode, uint8_t p2, uint8_t p3) {
    return run(Frame{0x72}.byte(mode).byte(p2).byte(p3));
}

// The block byte travels ahead of the key although it is passed after it.
TALVEX_API uint8_t TALVEX_CALL TALVEX_authkey(uint8_t mode, const uint8_t* key, uint8_t p3) {
    return run(Frame{0x73}.byte(mode).byte(p3).bytes(key, kKeySize));
}

TALVEX_API uint8_t TALVEX_CALL TALVEX_load_key(uint8_t mode, uint8_t p2, const uint8_t* key) {
    return run(Frame{0x4C}.byte(mode).byte(p2).bytes(key, kKeySize));
}

}  // extern "C"
