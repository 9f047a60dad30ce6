/* Lists every card in the reader's field: UID, ATQA and SAK.
 *
 * Each round wakes the idle cards, takes one through anticollision and selection, cascade level
 * by cascade level, and halts it, so that the next round finds another; the field is empty of
 * idle cards when no card answers. */
#include <stdio.h>

#include "talvex.h"

#define MAX_UID 10

/* One card through the cascade levels: its UID and its final SAK. */
static uint8_t activate(uint8_t uid[MAX_UID], int* uid_length, uint8_t* sak) {
    static const uint8_t levels[] = {TALVEX_CASCADE_LEVEL_1, TALVEX_CASCADE_LEVEL_2, TALVEX_CASCADE_LEVEL_3};
    *uid_length = 0;
    for (int level = 0; level < 3; ++level) {
        uint32_t serial;
        uint8_t result = TALVEX_CaseAnticoll(TALVEX_NVB_NONE_KNOWN, levels[level], &serial);
        if (result == TALVEX_OK) result = TALVEX_CaseSelect(levels[level], serial, sak);
        if (result != TALVEX_OK) return result;
        /* The first UID byte is the serial's least significant one. */
        uint8_t part[4] = {(uint8_t)serial, (uint8_t)(serial >> 8), (uint8_t)(serial >> 16), (uint8_t)(serial >> 24)};
        int more = part[0] == TALVEX_CASCADE_TAG && (*sak & TALVEX_SAK_UID_INCOMPLETE);
        for (int i = more ? 1 : 0; i < 4; ++i) uid[(*uid_length)++] = part[i];
        if (!more) return TALVEX_OK;
    }
    return TALVEX_STATUS_BAD_ARGUMENT;
}

int main(void) {
    if (TALVEX_init() != 0) {
        fprintf(stderr, "scan: the link did not open\n");
        return 1;
    }
    /* Every card idle, including those a previous program left selected or halted. */
    if (TALVEX_reset(10) != TALVEX_OK) {
        fprintf(stderr, "scan: the reader does not answer\n");
        return 1;
    }
    int cards = 0;
    for (;;) {
        uint16_t atqa;
        uint8_t result = TALVEX_request(TALVEX_REQUEST_IDLE, &atqa);
        if (result == TALVEX_STATUS_NO_CARD) break;
        uint8_t uid[MAX_UID], sak = 0;
        int uid_length = 0;
        if (result == TALVEX_OK) result = activate(uid, &uid_length, &sak);
        if (result != TALVEX_OK) {
            fprintf(stderr, "scan: result %02X\n", result);
            return 1;
        }
        printf("UID ");
        for (int i = 0; i < uid_length; ++i) printf("%02X", uid[i]);
        printf("  ATQA %04X  SAK %02X\n", atqa, sak);
        ++cards;
        TALVEX_halt();
    }
    printf("%d card%s\n", cards, cards == 1 ? "" : "s");
    TALVEX_exit();
    return 0;
}
