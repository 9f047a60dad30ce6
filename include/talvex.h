/**
 * @file talvex.h
 * @brief TALVEX: drives an ISO/IEC 14443-A contactless card reader attached through the USB link
 * library (Pellam.DLL on Windows, libpellam.so elsewhere).
 *
 * @section results Results
 *
 * Every command export builds one command frame, exchanges it with the reader and returns one
 * result byte:
 *   - #TALVEX_OK (0): the reader carried out the command and the outputs are written;
 *   - #TALVEX_EXCHANGE_FAILED (0xFF): the exchange failed (three attempts without a verified
 *     reply), or the call or the reply could not be handled safely (a length that does not fit
 *     a 64-byte frame, an answer that claims more bytes than arrived). Nothing is written. A
 *     reader status of 0xFF looks the same;
 *   - any other value: the reader's own status code, passed through unchanged (the
 *     TALVEX_STATUS_ names below are those of this protocol's readers and of the emulated one).
 *
 * Output arguments are written only when the result is 0; on any other result they keep what
 * the caller put there. The caller guarantees the size stated for each output buffer: the
 * library cannot check it. The TALVEX_*_SIZE names give those sizes.
 *
 * @section lifecycle The card life cycle
 *
 * The reader runs ISO/IEC 14443-3 on the card; the library hands every step on as one command:
 *   1. TALVEX_init() once, to open the link.
 *   2. TALVEX_request(): cards in the field answer with their ATQA and become ready.
 *      #TALVEX_REQUEST_IDLE wakes only idle cards; #TALVEX_REQUEST_ALL wakes halted cards too.
 *      A card that is already selected (active or authenticated) ignores a request: halt it,
 *      or switch the field off and on with TALVEX_reset(), before asking again, or use
 *      #TALVEX_REQUEST_ALL after a halt.
 *   3. TALVEX_anticoll(): the serial of one ready card (of several, the reader picks one).
 *   4. TALVEX_select() with that serial: the card is selected and answers with its SAK; the
 *      other ready cards go back to sleep. Cards with 7- or 10-byte UIDs take one
 *      TALVEX_CaseAnticoll() / TALVEX_CaseSelect() pair per cascade level, while the SAK has
 *      #TALVEX_SAK_UID_INCOMPLETE set.
 *   5. For a Classic card, authenticate the sector (TALVEX_authkey() with the key, or
 *      TALVEX_authentication() with a key loaded into the reader), then read, write and run
 *      value operations on the blocks of that sector. A failed authentication leaves the card
 *      unauthenticated: it must be activated again (steps 2 to 4) before the next try.
 *      An ISO/IEC 14443-4 card takes TALVEX_RATS(), then TALVEX_DSFBTrans() per APDU, then
 *      TALVEX_DeSelect().
 *   6. TALVEX_halt(): the card sleeps until a #TALVEX_REQUEST_ALL request, so that the next
 *      round of steps 2 to 4 finds the other cards.
 *
 * @section serials Serial numbers
 *
 * A 4-byte serial (the snr arguments) is a uint32_t whose least significant byte is the first
 * byte of the UID as it travels and as tools and card images show it. UID D3 40 1C 7A is the
 * number 0x7A1C40D3: print it byte by byte from the least significant, not with "%08X".
 *
 * @section frames Frames
 *
 * Command 00 CODE n DATA[n] BCC, reply ?? STATUS m DATA[m] BCC, where BCC is the complement of
 * the exclusive-or of every byte before it. Each command doc below gives its CODE and DATA.
 *
 * @section threads Threads
 *
 * The library keeps no state, takes no lock and allocates nothing. Every call makes its exchange
 * on the calling thread and returns when the reply has arrived or the attempts are used up.
 * Callers that use several threads serialise their calls themselves: two exchanges at once on
 * one link mix their frames.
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

/** @name Results
 * What a command export returns besides the reader's own status codes. */
/**@{*/
#define TALVEX_OK 0x00              /**< the reader carried out the command */
#define TALVEX_EXCHANGE_FAILED 0xFF /**< no verified reply, or a length or reply that does not fit */
/**@}*/

/** @name Reader statuses
 * The status codes that readers of this protocol (and the emulated reader) return. The library
 * passes them through; it does not produce them. */
/**@{*/
#define TALVEX_STATUS_NO_CARD 0x01        /**< no card answers, or none is selected */
#define TALVEX_STATUS_AUTH_FAILED 0x04    /**< wrong key, empty key slot, or a readable key B */
#define TALVEX_STATUS_VALUE_FORMAT 0x05   /**< not a value block, or a result out of range */
#define TALVEX_STATUS_NOT_SUPPORTED 0x06  /**< no such command for this card (or at all) */
#define TALVEX_STATUS_BAD_ARGUMENT 0x07   /**< an address, length or mode out of range */
#define TALVEX_STATUS_COMPARE_FAILED 0x08 /**< TALVEX_check_write() found other data */
#define TALVEX_STATUS_ACCESS_DENIED 0x0A  /**< not authenticated, or the access bits forbid it */
#define TALVEX_STATUS_CARD_REFUSED 0x0B   /**< the card refused: a locked page, block 0, ... */
#define TALVEX_STATUS_NOT_STORED 0x0C     /**< the reader could not keep the change */
/**@}*/

/** What a result means, as one sentence for a person: every result above, and NULL for a value
 * that is none of them. Defined here rather than exported, so that it costs no call into the
 * library; the bindings take the same sentences from their generated rows file. */
static inline const char* TALVEX_status_text(int result) {
    switch (result) {
        case TALVEX_OK:
            return "done";
        case TALVEX_STATUS_NO_CARD:
            return "no card answered: the field is empty, the card was taken away, or no card is selected";
        case TALVEX_STATUS_AUTH_FAILED:
            return "authentication failed: wrong key, or that key cannot be used";
        case TALVEX_STATUS_VALUE_FORMAT:
            return "the block is not a value block, or the result does not fit in 32 bits";
        case TALVEX_STATUS_NOT_SUPPORTED:
            return "the card or the reader does not support this command";
        case TALVEX_STATUS_BAD_ARGUMENT:
            return "the reader refused an argument: an address out of range, a length that does not fit or an "
                   "unknown mode";
        case TALVEX_STATUS_COMPARE_FAILED:
            return "the card holds different data";
        case TALVEX_STATUS_ACCESS_DENIED:
            return "access denied: authenticate to this sector first, or its access conditions do not allow this "
                   "with the key used";
        case TALVEX_STATUS_CARD_REFUSED:
            return "the card refused: the block or page is read-only or locked";
        case TALVEX_STATUS_NOT_STORED:
            return "the reader could not keep the change (an emulated card could not save it to its image file), "
                   "so the card was left as it was";
        case TALVEX_EXCHANGE_FAILED:
            return "no valid reply from the reader after three attempts: is the reader connected and the link open?";
        default:
            return 0;
    }
}

/** @name Request modes (TALVEX_request()) */
/**@{*/
#define TALVEX_REQUEST_IDLE 0x26 /**< REQA: idle cards answer, halted ones do not */
#define TALVEX_REQUEST_ALL 0x52  /**< WUPA: idle and halted cards answer */
/**@}*/

/** @name Key selection
 * The key_select byte of the authentication, key loading and verify commands and of
 * TALVEX_changepwd(). Bit 0x04 chooses key B; readers with several key sets take the set's
 * number in the other bits (set 0 is 0x00 for key A, 0x04 for key B). */
/**@{*/
#define TALVEX_KEY_A 0x00
#define TALVEX_KEY_B 0x04
/**@}*/

/** @name Value operations (TALVEX_value(), TALVEX_ValueDebit()) */
/**@{*/
#define TALVEX_VALUE_DECREMENT 0xC0 /**< subtract the value */
#define TALVEX_VALUE_INCREMENT 0xC1 /**< add the value */
#define TALVEX_VALUE_RESTORE 0xC2   /**< copy the block's value unchanged (the value is ignored) */
/**@}*/

/** @name Cascade levels and anticollision (TALVEX_anticoll2(), TALVEX_CaseAnticoll(),
 * TALVEX_CaseSelect()) */
/**@{*/
#define TALVEX_CASCADE_LEVEL_1 0x93    /**< UID bytes 0 to 3 (0 to 2 behind the cascade tag) */
#define TALVEX_CASCADE_LEVEL_2 0x95    /**< the next bytes of a 7- or 10-byte UID */
#define TALVEX_CASCADE_LEVEL_3 0x97    /**< the last four bytes of a 10-byte UID */
#define TALVEX_NVB_NONE_KNOWN 0x20     /**< anticollision with no UID bit known yet */
#define TALVEX_CASCADE_TAG 0x88        /**< first byte of a level's serial when the UID goes on */
#define TALVEX_SAK_UID_INCOMPLETE 0x04 /**< SAK bit: select the next cascade level */
/**@}*/

/** @name Sizes of the caller's buffers, in bytes */
/**@{*/
#define TALVEX_VERSION_SIZE 5      /**< TALVEX_GetDllVer(): "V1.5" and its zero */
#define TALVEX_BLOCK_SIZE 16       /**< a Classic block */
#define TALVEX_KEY_SIZE 6          /**< a Classic key */
#define TALVEX_PAGE_SIZE 4         /**< a page, and an SHC1102 key */
#define TALVEX_LREAD_SIZE 8        /**< TALVEX_Lread() */
#define TALVEX_MAX_REPLY_DATA 60   /**< the most data one reply carries */
#define TALVEX_MAX_EEPROM_WRITE 58 /**< the most bytes TALVEX_write_E2() sends */
/**@}*/

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Link control and identity ------------------------------------------------------------ */

/** @brief Opens the USB link.
 *
 * Hands the call to the link library's link_init, which opens the device. Call it once before
 * any command. Thread: not to be called while another thread makes an exchange.
 * @returns link_init's result unchanged: 0 when the link opened. */
TALVEX_API int TALVEX_CALL TALVEX_init(void);

/** @brief Resets the USB link (not the reader: that is TALVEX_reset()).
 * @returns link_reset's result unchanged: 0 when the link was reset. */
TALVEX_API int TALVEX_CALL TALVEX_Reset(void);

/** @brief Does nothing: the link stays as the link library has it. Safe to call at any time,
 * before TALVEX_init() or twice. */
TALVEX_API void TALVEX_CALL TALVEX_exit(void);

/** @brief The library's version text.
 * @param version Receives "V1.5" and its terminating zero: room for #TALVEX_VERSION_SIZE bytes.
 *                Nothing beyond them is touched. */
TALVEX_API void TALVEX_CALL TALVEX_GetDllVer(char* version);

/* ---- Frame transport ---------------------------------------------------------------------- */

/** @brief The block check character: the complement of the exclusive-or of the bytes.
 * @param data   The bytes covered.
 * @param length How many; 0 or less stores 0xFF.
 * @param bcc    Receives the BCC (one byte). */
TALVEX_API void TALVEX_CALL mifs_calculate_bcc(const uint8_t* data, int16_t length, uint8_t* bcc);

/** @brief Writes a whole frame to the link (write time-out 1000).
 * @param frame  The frame, BCC included.
 * @param length Its length in bytes.
 * @returns 0 when the bytes went out, another value when the link refused them. */
TALVEX_API int16_t TALVEX_CALL mifs_pctomsr(uint8_t* frame, int16_t length);

/** @brief Reads one reply from the link and verifies its BCC.
 *
 * The read is made whatever the capacity, which reaches the link unchanged.
 * @param reply    Receives the reply frame; cleared first. Room for capacity bytes.
 * @param capacity Room in reply (64 holds any reply).
 * @param timeout  Handed to the link's read: 1000 for the library's own commands.
 * @returns 0 for a verified reply; -1 when nothing arrived, the BCC is wrong, or the reply's
 *          length byte places its BCC at or beyond capacity (always so below 4). */
TALVEX_API int16_t TALVEX_CALL mifs_msrtopc(uint8_t* reply, int16_t capacity, uint32_t timeout);

/** @brief One exchange: a command frame out, a verified reply back, in up to three attempts.
 *
 * Stores the BCC at frame[3 + frame[2]], then makes up to three attempts of write and read,
 * each sending the identical send_length bytes at once after the last. Every command export
 * goes through here.
 * @param frame          00 CODE n DATA[n] and room for the BCC; the BCC is written into it.
 * @param send_length    Bytes to send: n + 4 for a well-formed frame.
 * @param reply          Receives the reply frame: room for reply_capacity bytes (64).
 * @param reply_capacity Room in reply.
 * @param timeout        Handed to each read.
 * @returns 0 on a verified reply (whatever its status byte, reply[1]), -1 otherwise. */
TALVEX_API int16_t TALVEX_CALL mifs_senddata(uint8_t* frame, int16_t send_length, uint8_t* reply,
                                             int16_t reply_capacity, uint32_t timeout);

/* ---- Reader device commands --------------------------------------------------------------- */

/** @brief Switches the reader's field off and on again (not the link: that is TALVEX_Reset()).
 *
 * Command 0x4E, data: field_off_ms. Every card goes back to idle and loses its authentication.
 * @param field_off_ms How long the field stays off, in milliseconds.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_reset(uint8_t field_off_ms);

/** @brief Switches the field off until the next command that needs a card.
 *
 * Command 0x3F, no data. The link stays open.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_close(void);

/** @brief Puts the reader in ISO/IEC 14443 type A mode.
 *
 * Command 0x52, no data.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_config(void);

/** @brief The reader's identity text.
 *
 * Command 0x4F, no data.
 * @param info On 0, receives the reply's m data bytes, ASCII with no zero added: room for
 *             #TALVEX_MAX_REPLY_DATA bytes. The length is not returned: clear the buffer first.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_get_info(uint8_t* info);

/** @brief Sets the reader's control bit (an output that drives a relay or a LED).
 *
 * Command 0x50, no data.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_set_control_bit(void);

/** @brief Clears the reader's control bit.
 *
 * Command 0x51, no data.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_clr_control_bit(void);

/** @brief Sounds the buzzer.
 *
 * Command 0x60, data: on_time off_time reserved beeps. The reader replies when the beeping
 * ends, so the reply is awaited for 500 x beeps (0 for no beep): the call blocks that long.
 * @param on_time  Each beep's length, in units of 10 ms.
 * @param off_time The pause after each beep, in units of 10 ms.
 * @param reserved 0.
 * @param beeps    How many beeps.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_buzzer(uint8_t on_time, uint8_t off_time, uint8_t reserved, uint8_t beeps);

/** @brief Reads the reader's EEPROM (256 bytes).
 *
 * Command 0x61, data: address count.
 * @param address The first byte, 0 to 255.
 * @param count   How many bytes: 0 to #TALVEX_MAX_REPLY_DATA; above that 0xFF and nothing is sent.
 *                address + count beyond 256 is refused by the reader (bad argument).
 * @param dst     On 0, receives count bytes (exactly count, whatever the reply says).
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_read_E2(uint8_t address, uint8_t count, uint8_t* dst);

/** @brief Writes the reader's EEPROM.
 *
 * Command 0x62, data: address count src[0..count-1].
 * @param address The first byte, 0 to 255.
 * @param count   How many bytes: 0 to #TALVEX_MAX_EEPROM_WRITE; above that 0xFF and nothing
 *                is sent.
 * @param src     The count bytes to write.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_write_E2(uint8_t address, uint8_t count, const uint8_t* src);

/* ---- Card activation ---------------------------------------------------------------------- */

/** @brief Wakes the cards in the field (REQA or WUPA).
 *
 * Command 0x41, data: mode. Every card that answers becomes ready. A selected card ignores the
 * request: halt it first (TALVEX_halt()).
 * @param mode #TALVEX_REQUEST_IDLE or #TALVEX_REQUEST_ALL.
 * @param atq  On 0, the ATQA: reply byte 0 + 256 x byte 1 (0x0004 for a Classic 1K, 0x0044
 *             for a 7-byte UID page card); the OR of all answers when several cards answer.
 * @returns the result byte; #TALVEX_STATUS_NO_CARD when no card answers. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_request(uint8_t mode, uint16_t* atq);

/** @brief Anticollision at cascade level 1: the serial of one ready card.
 *
 * Command 0x42, data: bit_count.
 * @param bit_count UID bits already known: 0.
 * @param snr       On 0, the serial, UID byte 0 least significant (see "Serial numbers").
 *                  A card with a longer UID gives #TALVEX_CASCADE_TAG and its first three bytes.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll(uint8_t bit_count, uint32_t* snr);

/** @brief Anticollision at a given cascade level.
 *
 * Command 0x71, data: nvb cascade_level.
 * @param nvb           #TALVEX_NVB_NONE_KNOWN (0x00 is taken too).
 * @param cascade_level #TALVEX_CASCADE_LEVEL_1, _2 or _3.
 * @param snr           On 0, that level's four UID bytes, the first least significant.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_anticoll2(uint8_t nvb, uint8_t cascade_level, uint32_t* snr);

/** @brief Selects the ready card with this serial at cascade level 1.
 *
 * Command 0x43, data: the four bytes of snr, least significant first. The other ready cards go
 * back to idle (or halt).
 * @param snr The serial that TALVEX_anticoll() gave.
 * @param sak On 0, the card's SAK (one byte): 0x08 Classic 1K, 0x18 Classic 4K, 0x00 page card,
 *            0x20 ISO/IEC 14443-4; #TALVEX_SAK_UID_INCOMPLETE set when the UID goes on.
 * @returns the result byte; #TALVEX_STATUS_NO_CARD when no ready card has that serial. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_select(uint32_t snr, uint8_t* sak);

/** @brief Anticollision at a given cascade level, as TALVEX_anticoll2().
 *
 * Command 0x74, data: cascade_level nvb (the reverse of the order of the arguments).
 * @param nvb           #TALVEX_NVB_NONE_KNOWN.
 * @param cascade_level #TALVEX_CASCADE_LEVEL_1, _2 or _3.
 * @param snr           On 0, that level's four UID bytes, the first least significant.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseAnticoll(uint8_t nvb, uint8_t cascade_level, uint32_t* snr);

/** @brief Selects at a given cascade level.
 *
 * Command 0x75, data: cascade_level, then the four bytes of snr, least significant first.
 * @param cascade_level #TALVEX_CASCADE_LEVEL_1, _2 or _3.
 * @param snr           That level's four UID bytes, as the anticollision of the level gave them.
 * @param sak           On 0, the SAK; #TALVEX_SAK_UID_INCOMPLETE set: go on to the next level.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_CaseSelect(uint8_t cascade_level, uint32_t snr, uint8_t* sak);

/** @brief Halts the selected card: it answers only a #TALVEX_REQUEST_ALL request from now on.
 *
 * Command 0x45, no data.
 * @returns the result byte; #TALVEX_STATUS_NO_CARD when no card is selected. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_halt(void);

/* ---- Authentication and key loading ------------------------------------------------------- */

/** @brief Authenticates a sector of the selected Classic card with a key the reader holds.
 *
 * Command 0x44, data: key_select sector. The key comes from the slot that TALVEX_load_key()
 * filled with the same key_select and sector. A success replaces any earlier authentication.
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B (with the key set in the other bits).
 * @param sector     The sector: 0 to 15 on a 1K, 0 to 39 on a 4K.
 * @returns the result byte; #TALVEX_STATUS_AUTH_FAILED for a wrong or missing key, after which
 *          the card must be activated again. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication(uint8_t key_select, uint8_t sector);

/** @brief Authenticates the sector that holds a block with a key from another slot.
 *
 * Command 0x72, data: key_select key_sector block.
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B.
 * @param key_sector The slot's sector, as given to TALVEX_load_key().
 * @param block      Any block of the sector to authenticate.
 * @returns the result byte, as TALVEX_authentication(). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authentication2(uint8_t key_select, uint8_t key_sector, uint8_t block);

/** @brief Authenticates the sector that holds a block with the key given.
 *
 * Command 0x73, data: key_select block key[0..5] (the block goes ahead of the key).
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B.
 * @param key        The key: #TALVEX_KEY_SIZE bytes, in the order they are printed.
 * @param block      A block of the sector; by custom its first, sector x 4 (below block 128).
 * @returns the result byte, as TALVEX_authentication(). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authkey(uint8_t key_select, const uint8_t* key, uint8_t block);

/** @brief Stores a key in the reader's key store.
 *
 * Command 0x4C, data: key_select sector key[0..5]. The key stays in the reader, not in the library.
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B (with the key set in the other bits).
 * @param sector     The slot's sector, 0 to 39.
 * @param key        The key: #TALVEX_KEY_SIZE bytes.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_load_key(uint8_t key_select, uint8_t sector, const uint8_t* key);

/* ---- Block and value operations ----------------------------------------------------------- */

/** @brief Reads a block of the authenticated sector.
 *
 * Command 0x46, data: block. In a trailer, key A reads as zeros, and key B too unless the
 * access conditions make it data.
 * @param block The block number (sector x 4 + 0..3 on a 1K).
 * @param data  On 0, receives the #TALVEX_BLOCK_SIZE bytes of the block.
 * @returns the result byte; #TALVEX_STATUS_ACCESS_DENIED when the sector is not authenticated
 *          or the access conditions forbid the read. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_read(uint8_t block, uint8_t* data);

/** @brief Writes a block of the authenticated sector.
 *
 * Command 0x47, data: block data[0..15]. A trailer written with inconsistent access bits locks
 * its sector for good: check a trailer before writing it.
 * @param block The block number; block 0 is read-only.
 * @param data  The #TALVEX_BLOCK_SIZE bytes to write.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_write(uint8_t block, const uint8_t* data);

/** @brief Has the reader verify that a card holds these bytes in a block.
 *
 * Command 0x53, data: the four bytes of snr (least significant first) key_select block
 * data[0..15].
 * @param snr        The card's serial.
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B: the slot the reader authenticates with.
 * @param block      The block to compare.
 * @param data       The #TALVEX_BLOCK_SIZE bytes expected.
 * @returns the result byte; #TALVEX_STATUS_COMPARE_FAILED when the block differs. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_check_write(uint32_t snr, uint8_t key_select, uint8_t block, const uint8_t* data);

/** @brief A value operation on a value block, the result stored in another block of the sector.
 *
 * Command 0x70, data: operation block value[0..3] (least significant first) target_block.
 * @param operation    #TALVEX_VALUE_DECREMENT, #TALVEX_VALUE_INCREMENT or #TALVEX_VALUE_RESTORE.
 * @param block        The value block to read.
 * @param value        The amount (ignored by restore); read, never written.
 * @param target_block Where the result goes (block itself for an operation in place).
 * @returns the result byte; #TALVEX_STATUS_VALUE_FORMAT when block is not a value block. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_value(uint8_t operation, uint8_t block, const int32_t* value,
                                            uint8_t target_block);

/** @brief A value operation in place.
 *
 * Command 0x77, data: operation block value[0..3] (least significant first). Not idempotent: a
 * lost reply makes the resend carry the operation out a second time.
 * @param operation #TALVEX_VALUE_DECREMENT, #TALVEX_VALUE_INCREMENT or #TALVEX_VALUE_RESTORE.
 * @param block     The value block.
 * @param value     The amount.
 * @returns the result byte, as TALVEX_value(). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_ValueDebit(uint8_t operation, uint8_t block, int32_t value);

/** @brief Formats a block as a value block holding value.
 *
 * One TALVEX_write() of value, ~value, value, block, ~block, block, ~block.
 * @param block The block; its number goes into the block's address bytes.
 * @param value The value.
 * @returns TALVEX_write()'s result. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_writeval(uint8_t block, int32_t value);

/** @brief Reads a value block's value.
 *
 * One TALVEX_read(); the redundant copies are not checked, so check the block yourself where a
 * damaged value matters.
 * @param block The block.
 * @param value On 0, the block's first four bytes, least significant first.
 * @returns TALVEX_read()'s result. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_readval(uint8_t block, int32_t* value);

/** @brief Replaces key A or key B in a sector trailer.
 *
 * Reads the trailer (block sector x 4 + 3, in 8 bits), puts key over key A or key B, and writes
 * the trailer back; no write after a failed read. The sector must be authenticated with a key
 * that may read and write the trailer. Key A reads as zeros: replacing key B writes zeros over
 * key A unless key A is replaced in the same trailer. Sectors of a 4K above 31 have their
 * trailer elsewhere: use TALVEX_read() and TALVEX_write() there.
 * @param key_select #TALVEX_KEY_A or #TALVEX_KEY_B; any other value writes the trailer back unchanged.
 * @param sector     The sector, 0 to 31.
 * @param key        The new key: #TALVEX_KEY_SIZE bytes.
 * @returns the first non-zero result of the read and the write, 0 when both succeed. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_changepwd(uint8_t key_select, uint8_t sector, const uint8_t* key);

/* ---- Page and SHC1102 cards --------------------------------------------------------------- */

/** @brief Writes one page of a page card.
 *
 * Command 0x76, data: page data[0..3]. Lock and OTP bytes are OR-ed with what is written.
 * @param page The page number.
 * @param data The #TALVEX_PAGE_SIZE bytes.
 * @returns the result byte; #TALVEX_STATUS_CARD_REFUSED for a locked page. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_ULwrite(uint8_t page, const uint8_t* data);

/** @brief Reads two pages of a page card.
 *
 * Command 0x46 (the frame of TALVEX_read()), data: page.
 * @param page The first page.
 * @param data On 0, receives #TALVEX_LREAD_SIZE bytes: page and the next one.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_Lread(uint8_t page, uint8_t* data);

/** @brief Writes one page through the compatibility write.
 *
 * Command 0x47 (the frame of TALVEX_write()), data: page data[0..3] and twelve zero bytes.
 * @param page The page number.
 * @param data The #TALVEX_PAGE_SIZE bytes.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_Lwrite(uint8_t page, const uint8_t* data);

/** @brief Authenticates to the selected SHC1102 card.
 *
 * Command 0x80, data: mode key[0..3].
 * @param mode 0.
 * @param key  The card's key: #TALVEX_PAGE_SIZE bytes.
 * @returns the result byte; #TALVEX_STATUS_AUTH_FAILED for a wrong key. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_authshc1102(uint8_t mode, const uint8_t* key);

/** @brief Reads one page of an SHC1102 card (no authentication needed).
 *
 * Command 0x81, data: page.
 * @param page The page, 0 to 15.
 * @param data On 0, receives #TALVEX_PAGE_SIZE bytes.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_readshc1102(uint8_t page, uint8_t* data);

/** @brief Writes one page of an SHC1102 card, after TALVEX_authshc1102().
 *
 * Command 0x82, data: page data[0..3].
 * @param page The page; pages 0 and 1 are read-only.
 * @param data The #TALVEX_PAGE_SIZE bytes.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_writeshc1102(uint8_t page, const uint8_t* data);

/* ---- ISO/IEC 14443-4 transport ------------------------------------------------------------ */

/** @brief Asks the selected card for its answer to select (RATS) and opens the block protocol.
 *
 * Command 0x7A, data: param.
 * @param param The RATS parameter: the FSDI in the high four bits, the CID in the low four
 *              (0x50: frames up to 64 bytes, CID 0).
 * @param ats   On 0, the ATS, its own length byte first and as many bytes as that byte says:
 *              room for #TALVEX_MAX_REPLY_DATA bytes. An ATS longer than the reply's data gives
 *              0xFF and nothing is copied.
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_RATS(uint8_t param, uint8_t* ats);

/** @brief Ends the block protocol: the card goes to halt.
 *
 * Command 0x7B, data: cid.
 * @param cid The card identifier that TALVEX_RATS() gave it (0).
 * @returns the result byte. */
TALVEX_API uint8_t TALVEX_CALL TALVEX_DeSelect(uint8_t cid);

/** @brief Sends an APDU to the card in the block protocol and returns its response.
 *
 * Command 0x7D, data: apdu[0..apdu_length-1].
 * @param apdu            The command APDU.
 * @param apdu_length     Its length: 0 to #TALVEX_MAX_REPLY_DATA; above that 0xFF and nothing
 *                        is sent.
 * @param response        On 0, the response APDU, status word last: room for
 *                        #TALVEX_MAX_REPLY_DATA bytes.
 * @param response_length On 0, the response's length (one byte).
 * @returns the result byte (the card's status word is in the response). */
TALVEX_API uint8_t TALVEX_CALL TALVEX_DSFBTrans(const uint8_t* apdu, uint8_t apdu_length, uint8_t* response,
                                                uint8_t* response_length);

#ifdef __cplusplus
}
#endif

#endif /* TALVEX_H */
