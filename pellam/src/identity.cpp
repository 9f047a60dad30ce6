// What a program may ask of the link library about itself: its version, and how the last link
// that failed to open failed.
#include "link.hpp"
#include "pellam.h"

extern "C" {

const char* PELLAM_CALL pellam_version(void) { return PELLAM_VERSION; }

int32_t PELLAM_CALL pellam_open_failure(void) { return pellam::open_failure(); }

}  // extern "C"
