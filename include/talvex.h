/*
 * TALVEX: drives an ISO/IEC 14443-A contactless card reader attached through the USB link
 * library (Pellam.DLL on Windows, libpellam.so elsewhere).
 *
 * Every command export builds one command frame, exchanges it with the reader and returns one
 * result byte:
 *   0     the reader carried out the command;
 *   0xFF  the exchange failed (three attempts without a verified reply), or the call or the
 *         reply could not be handled safely (a length that does not fit a 64-byte frame, an
 *         answer that claims more bytes than arrived). A reader status of 0xFF looks the same;
 *   other the reader's own status code, passed through unchanged.
 * Output arguments are written only when the result is 0; on any other result they keep what
 * the caller put there. The caller guarantees the size stated for each output buffer.
 *
 * Frames on the wire: command 00 CODE n DATA[n] BCC, reply ?? STATUS m DATA[m] BCC, where BCC is
 * the complement of the exclusive-or of every byte before it.
 *
 * The library keeps no state, takes no lock and allocates nothing: callers that use several
 * threads serialise their calls themselves.
 */
#ifndef TALVEX_H
#define TALVEX_H

#include <stdint.h>

/* The calling convention of every export: __stdcall on 32-bit Windows, as Windows languages
 * call by default; the platform's own elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TALVEX_CALL __stdcall
#else
#define TALVEX_CALL
#endif

#if defined(_WIN32)
#if defined(TALVEX_BUILDING)
#define TALVEX_API /* names and ordinals come from the module-definition file */
#else
#define TALVEX_API __declspec(dllimport)
#endif
#elif defined(TALVEX_BUILDING)
#define TALVEX_API __attribute__((visibility("default")))
#else
#define TALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Link control and identity ------------------------------------------------------------ */

/* Opens the USB link: the link library's link_init, its result unchanged. */
TALVEX_API int TALVEX_CALL TALVEX_init(void);
/* Resets the USB link: the link library's link_reset, its result unchanged. Not TALVEX_reset. */
TALVEX_API int TALVEX_CALL TALVEX_Reset(void);
/* Does nothing; the link stays as the link library has it. */
TALVEX_API void TALVEX_CALL TALVEX_exit(void);
/* Copies "V1.5" and its terminating zero (5 bytes) into ver. */
TALVEX_API void TALVEX_CALL TALVEX_GetDllVer(char *ver);

/* ---- Frame transport ---------------------------------------------------------------------- */

/* Stores at *bcc the BCC of data[0..length-1]; 0xFF for a length of 0 or less. */
TALVEX_API void TALVEX_CALL mifs_calculate_bcc(const uint8_t *data, int16_t length, uint8_t *bcc);
/* Writes length bytes of frame to the link (write time-out 1000). 0 when they went out. */
TALVEX_API int16_t TALVEX_CALL mifs_pctomsr(uint8_t *frame, int16_t length);
/* Reads one reply into reply[0..capacity-1] (cleared first) and verifies its BCC.
 * 0 for a verified reply; -1 when nothing arrived, the BCC is wrong, or the reply's length byte
 * places its BCC at or beyond capacity (always so below 4). The read is made whatever the
 * capacity, which reaches the link unchanged. */
TALVEX_API int16_t TALVEX_CALL mifs_msrtopc(uint8_t *reply, int16_t capacity, uint32_t timeout);
/* Stores the BCC at frame[3 + frame[2]], then makes up to three attempts of write and read,
 * each sending the identical send_length bytes. 0 on a verified reply, -1 otherwise. */
TALVEX_API int16_t TALVEX_CALL mifs_senddata(uint8_t *frame, int16_t send_length, uint8_t *reply,
                                            int16_t reply_capacity, uint32_t timeout);

/* ---- Reader device commands --------------------------------------------------------------- */

/* 0x4E [p1]: the reader's reset command (a reader command, unlike TALVEX_Reset). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_reset(uint8_t p1);
/* 0x3F []: the reader's close command. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_close(void);
/* 0x52 []: the reader's configuration command. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_config(void);
/* 0x4F []: copies the reply's m data bytes into info (room for 60); no zero is added. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_get_info(uint8_t *info);
/* 0x50 [] and 0x51 []: set and clear the reader's control bit. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_set_control_bit(void);
TALVEX_API uint8_t TALVEX_CALL TALVEX_clr_control_bit(void);
/* 0x60 [p1 p2 p3 p4]: the buzzer; the reply is awaited for 500 x p4. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_buzzer(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4);
/* 0x61 [addr count]: copies count bytes of reply data into dst. count above 60: 0xFF, nothing sent. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_read_E2(uint8_t addr, uint8_t count, uint8_t *dst);
/* 0x62 [addr count src...]: count above 58: 0xFF, nothing sent. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_write_E2(uint8_t addr, uint8_t count, const uint8_t *src);

/* ---- Card activation ---------------------------------------------------------------------- */

/* 0x41 [mode]: *atq = reply[3] + 256 x reply[4]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_request(uint8_t mode, uint16_t *atq);
/* 0x42 [p1]: *snr from reply[3..6], the first byte least significant. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll(uint8_t p1, uint32_t *snr);
/* 0x71 [p1 p2]: as TALVEX_anticoll. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll2(uint8_t p1, uint8_t p2, uint32_t *snr);
/* 0x43 [snr, least significant byte first]: *size = reply[3]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_select(uint32_t snr, uint8_t *size);
/* 0x74 [p2 p1] (note the order): as TALVEX_anticoll. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseAnticoll(uint8_t p1, uint8_t p2, uint32_t *snr);
/* 0x75 [p1, snr least significant byte first]: *size = reply[3]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseSelect(uint8_t p1, uint32_t snr, uint8_t *size);
/* 0x45 []: halts the selected card. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_halt(void);

/* ---- Authentication and key loading ------------------------------------------------------- */

/* 0x44 [mode p2]: authenticates with a key the reader holds. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication(uint8_t mode, uint8_t p2);
/* 0x72 [mode p2 p3]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication2(uint8_t mode, uint8_t p2, uint8_t p3);
/* 0x73 [mode p3 key[0..5]] (p3 goes ahead of the key). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authkey(uint8_t mode, const uint8_t *key, uint8_t p3);
/* 0x4C [mode p2 key[0..5]]: stores a key in the reader. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_load_key(uint8_t mode, uint8_t p2, const uint8_t *key);

/* ---- Block and value operations ----------------------------------------------------------- */

/* 0x46 [block]: copies reply[3..18] into data (16 bytes). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_read(uint8_t block, uint8_t *data);
/* 0x47 [block data[0..15]]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_write(uint8_t block, const uint8_t *data);
/* 0x53 [snr (LSB first) p2 p3 data[0..15]]: the reader verifies the block. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_check_write(uint32_t snr, uint8_t p2, uint8_t p3,
                                                  const uint8_t *data);
/* 0x70 [mode p2 *value (LSB first) p4]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_value(uint8_t mode, uint8_t p2, const int32_t *value,
                                            uint8_t p4);
/* 0x77 [p1 p2 value (LSB first)]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_ValueDebit(uint8_t p1, uint8_t p2, int32_t value);
/* Writes block as a value block (value, ~value, value, block, ~block, block, ~block). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_writeval(uint8_t block, int32_t value);
/* Reads block and sets *value from its first four bytes; the redundancy is not checked. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_readval(uint8_t block, int32_t *value);
/* Reads the trailer of sector (block sector x 4 + 3, in 8 bits), puts key over key A
 * (key_select 0) or key B (key_select 4), any other key_select changes nothing, and writes the
 * trailer back. No write after a failed read. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_changepwd(uint8_t key_select, uint8_t sector,
                                                const uint8_t *key);

/* ---- Page and SHC1102 cards --------------------------------------------------------------- */

/* 0x76 [addr data[0..3]]: writes one page. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_ULwrite(uint8_t addr, const uint8_t *data);
/* 0x46 [block]: copies reply[3..10] into data (8 bytes). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_Lread(uint8_t block, uint8_t *data);
/* 0x47 [block data[0..3] and twelve zero bytes]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_Lwrite(uint8_t block, const uint8_t *data);
/* 0x80 [p1 key[0..3]]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authshc1102(uint8_t p1, const uint8_t *key);
/* 0x81 [addr]: copies reply[3..6] into data (4 bytes). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_readshc1102(uint8_t addr, uint8_t *data);
/* 0x82 [addr data[0..3]]. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_writeshc1102(uint8_t addr, const uint8_t *data);

/* ---- ISO/IEC 14443-4 transport ------------------------------------------------------------ */

/* 0x7A [p1]: copies the ATS into ats (room for 60), its own length byte first, as many bytes as
 * that byte says. An ATS longer than the reply's data: 0xFF, nothing copied. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_RATS(uint8_t p1, uint8_t *ats);
/* 0x7B [p1]: ends the conversation with the card. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_DeSelect(uint8_t p1);
/* 0x7D [src[0..len-1]]: *dst_len = m and m bytes into dst (room for 60). len above 60: 0xFF,
 * nothing sent. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_DSFBTrans(const uint8_t *src, uint8_t len, uint8_t *dst,
                                                uint8_t *dst_len);

#ifdef __cplusplus
}
#endif

#endif /* TALVEX_H */
