// The exported transport, for applications that build frames of their own. Thin shims over the
// frame layer that the command exports use too.
#include "frame.hpp"
#include "talvex.h"

extern "C" {

TALVEX_API void TALVEX_CALL mifs_calculate_bcc(const uint8_t* data, int16_t length, uint8_t* bcc) {
    *bcc = length > 0 ? talvex::block_check(data, static_cast<std::size_t>(length)) : 0xFF;
}

TALVEX_API int16_t TALVEX_CALL mifs_pctomsr(uint8_t* frame, int16_t length) {
    return talvex::send_frame(frame, length);
}

TALVEX_API int16_t TALVEX_CALL mifs_msrtopc(uint8_t* reply, int16_t capacity, uint32_t timeout) {
    return talvex::receive_reply(reply, capacity, timeout);
}

TALVEX_API int16_t TALVEX_CALL mifs_senddata(uint8_t* frame, int16_t send_length, uint8_t* reply,
                                             int16_t reply_capacity, uint32_t timeout) {
    return talvex::exchange_frames(frame, send_length, reply, reply_capacity, timeout);
}

}  // extern "C"
