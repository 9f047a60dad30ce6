/* Reads one block of a Classic card with a key: read_block [BLOCK [KEY [a|b]]].
 *
 * Without arguments, block 4 of the demo card with the key A of its sector 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "talvex.h"

static int parse_key(const char* text, uint8_t key[TALVEX_KEY_SIZE]) {
    if (strlen(text) != 2 * TALVEX_KEY_SIZE) return 0;
    for (int i = 0; i < TALVEX_KEY_SIZE; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end;
        key[i] = (uint8_t)strtoul(pair, &end, 16);
        if (*end) return 0;
    }
    return 1;
}

/* The first block of the sector that holds block: 4 blocks a sector below block 128, 16 above. */
static uint8_t first_block_of_sector(uint8_t block) { return block < 128 ? block & ~3 : block & ~15; }

int main(int argc, char** argv) {
    uint8_t block = argc > 1 ? (uint8_t)atoi(argv[1]) : 4;
    uint8_t key[TALVEX_KEY_SIZE] = {0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
    if (argc > 2 && !parse_key(argv[2], key)) {
        fprintf(stderr, "read_block: a key is 12 hex digits\n");
        return 2;
    }
    uint8_t key_select = argc > 3 && argv[3][0] == 'b' ? TALVEX_KEY_B : TALVEX_KEY_A;

    if (TALVEX_init() != 0) return 1;
    uint16_t atqa;
    uint32_t serial;
    uint8_t sak, data[TALVEX_BLOCK_SIZE];
    uint8_t result = TALVEX_request(TALVEX_REQUEST_ALL, &atqa);
    if (result == TALVEX_OK) result = TALVEX_anticoll(0, &serial);
    if (result == TALVEX_OK) result = TALVEX_select(serial, &sak);
    if (result != TALVEX_OK) {
        fprintf(stderr, "read_block: no card (result %02X)\n", result);
        return 3;
    }
    result = TALVEX_authkey(key_select, key, first_block_of_sector(block));
    if (result == TALVEX_STATUS_AUTH_FAILED) {
        fprintf(stderr, "read_block: the key does not open the sector of block %u\n", block);
        return 1;
    }
    if (result == TALVEX_OK) result = TALVEX_read(block, data);
    if (result != TALVEX_OK) {
        fprintf(stderr, "read_block: block %u: result %02X\n", block, result);
        return 1;
    }
    printf("block %u:", block);
    for (int i = 0; i < TALVEX_BLOCK_SIZE; ++i) printf(" %02X", data[i]);
    printf("\n");
    TALVEX_halt();
    return 0;
}
