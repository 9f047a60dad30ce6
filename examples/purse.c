/* A purse on a Classic value block: reads the balance, pays an amount and tops it up again.
 *
 * The demo card's block 8 holds 100. Its key A may read and decrement; only key B may increment,
 * as a till's terminal would hold key A and the top-up machine key B. */
#include <stdio.h>

#include "talvex.h"

enum { PURSE_BLOCK = 8, PURSE_SECTOR_FIRST_BLOCK = 8 };
static const uint8_t pay_key[TALVEX_KEY_SIZE] = {0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2};
static const uint8_t top_up_key[TALVEX_KEY_SIZE] = {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2};

/* A failed authentication leaves the card unauthenticated until it is selected again, so every
 * session starts from a field switched off and on. */
static uint8_t open_purse(uint8_t key_select, const uint8_t* key) {
    uint16_t atqa;
    uint32_t serial;
    uint8_t sak;
    uint8_t result = TALVEX_reset(10);
    if (result == TALVEX_OK) result = TALVEX_request(TALVEX_REQUEST_IDLE, &atqa);
    if (result == TALVEX_OK) result = TALVEX_anticoll(0, &serial);
    if (result == TALVEX_OK) result = TALVEX_select(serial, &sak);
    if (result == TALVEX_OK) result = TALVEX_authkey(key_select, key, PURSE_SECTOR_FIRST_BLOCK);
    return result;
}

static int balance(int32_t* value) { return TALVEX_readval(PURSE_BLOCK, value) == TALVEX_OK; }

int main(void) {
    int32_t before, after_payment, after_top_up;
    if (TALVEX_init() != 0) return 1;

    if (open_purse(TALVEX_KEY_A, pay_key) != TALVEX_OK || !balance(&before)) return 1;
    printf("balance %d\n", (int)before);
    if (TALVEX_ValueDebit(TALVEX_VALUE_DECREMENT, PURSE_BLOCK, 30) != TALVEX_OK || !balance(&after_payment)) return 1;
    printf("paid 30, balance %d\n", (int)after_payment);

    /* Key A has no right to increment: the card refuses, and the balance stays. */
    uint8_t refused = TALVEX_ValueDebit(TALVEX_VALUE_INCREMENT, PURSE_BLOCK, 1000);
    printf("top-up with the paying key: %s\n", refused == TALVEX_STATUS_ACCESS_DENIED ? "refused" : "accepted");

    if (open_purse(TALVEX_KEY_B, top_up_key) != TALVEX_OK) return 1;
    if (TALVEX_ValueDebit(TALVEX_VALUE_INCREMENT, PURSE_BLOCK, 50) != TALVEX_OK || !balance(&after_top_up)) return 1;
    printf("topped up 50, balance %d\n", (int)after_top_up);
    TALVEX_halt();
    return before - 30 == after_payment && after_payment + 50 == after_top_up && refused != TALVEX_OK ? 0 : 1;
}
