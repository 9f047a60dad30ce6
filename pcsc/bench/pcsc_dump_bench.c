/* The PC/SC benchmark's two paths in C: the demo 1K card dumped through the TALVEX exports and
 * through pcscd (SCardTransmit), in turn round after round, each dump timed on the monotonic
 * clock (pcscd's share runs in another process, so CPU time of this one would not hold it).
 * Started by pcsc_dump_bench.py with a private pcscd up (PCSCLITE_CSOCK_NAME) and PELLAM_LINK
 * naming the same emulated card for the direct path:
 *
 *     talvex_pcsc_bench ROUNDS
 *
 * Prints "figure pcsc.c_direct_us", "pcsc.c_pcsc_us" (per reader exchange) and "pcsc.c_ratio",
 * the medians of the rounds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <winscard.h>

#include "talvex.h"

enum { sectors = 16, exchanges_per_sector = 2 + 1 + 4, max_rounds = 1000 };

static uint8_t keys[sectors][6];

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int direct_dump(double* seconds) {
    uint16_t atq = 0;
    uint32_t snr = 0;
    uint8_t sak = 0, block[16];
    /* A selected card ignores a wake-up: halt it first, as every new activation does. */
    TALVEX_halt();
    if (TALVEX_request(0x52, &atq) != 0 || TALVEX_anticoll(0, &snr) != 0 || TALVEX_select(snr, &sak) != 0) return 1;
    const double start = now();
    for (int s = 0; s < sectors; ++s) {
        if (TALVEX_load_key(0x00, (uint8_t)s, keys[s]) != 0 || TALVEX_load_key(0x04, (uint8_t)s, keys[s]) != 0 ||
            TALVEX_authentication2(0x00, (uint8_t)s, (uint8_t)(s * 4)) != 0)
            return 1;
        for (int b = s * 4; b < s * 4 + 4; ++b)
            if (TALVEX_read((uint8_t)b, block) != 0) return 1;
    }
    *seconds = now() - start;
    return 0;
}

static int transmit(SCARDHANDLE card, const uint8_t* command, DWORD length) {
    uint8_t response[64];
    DWORD got = sizeof response;
    if (SCardTransmit(card, SCARD_PCI_T1, command, length, NULL, response, &got) != SCARD_S_SUCCESS) return 1;
    return got < 2 || response[got - 2] != 0x90 || response[got - 1] != 0x00;
}

static int pcsc_dump(SCARDHANDLE card, double* seconds) {
    const double start = now();
    for (int s = 0; s < sectors; ++s) {
        uint8_t load[11] = {0xFF, 0x82, 0x00, (uint8_t)s, 0x06};
        memcpy(load + 5, keys[s], 6);
        const uint8_t auth[10] = {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, (uint8_t)(s * 4), 0x60, (uint8_t)s};
        if (transmit(card, load, sizeof load) || transmit(card, auth, sizeof auth)) return 1;
        for (int b = s * 4; b < s * 4 + 4; ++b) {
            const uint8_t read[5] = {0xFF, 0xB0, 0x00, (uint8_t)b, 0x10};
            if (transmit(card, read, sizeof read)) return 1;
        }
    }
    *seconds = now() - start;
    return 0;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* values, int n) {
    qsort(values, (size_t)n, sizeof *values, by_value);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 30;
    if (rounds < 1 || rounds > max_rounds) return 2;
    /* The demo card's key A of each sector (pellam/README.md). */
    static const char* const own[4] = {"A0A1A2A3A4A5", "D3F7D3F7D3F7", "A2A2A2A2A2A2", "A3A3A3A3A3A3"};
    for (int s = 0; s < sectors; ++s)
        for (int i = 0; i < 6; ++i) {
            unsigned byte = 0xFF;
            if (s < 4) sscanf(own[s] + 2 * i, "%2x", &byte);
            keys[s][i] = (uint8_t)byte;
        }
    if (TALVEX_init() != 0) return fprintf(stderr, "talvex_pcsc_bench: the link did not open\n"), 1;
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, NULL, NULL, &context) != SCARD_S_SUCCESS) return 1;
    char readers[1024];
    DWORD size = sizeof readers;
    if (SCardListReaders(context, NULL, readers, &size) != SCARD_S_SUCCESS) return 1;
    SCARDHANDLE card;
    DWORD protocol = 0;
    if (SCardConnect(context, readers, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS)
        return fprintf(stderr, "talvex_pcsc_bench: no card through pcscd\n"), 1;
    static double direct[max_rounds], pcsc[max_rounds], ratio[max_rounds];
    for (int r = 0; r < rounds; ++r) {
        if (direct_dump(&direct[r]) || pcsc_dump(card, &pcsc[r]))
            return fprintf(stderr, "talvex_pcsc_bench: a dump failed\n"), 1;
        ratio[r] = pcsc[r] / direct[r];
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    const double exchanges = sectors * exchanges_per_sector;
    printf("figure pcsc.c_direct_us %.2f\n", median(direct, rounds) / exchanges * 1e6);
    printf("figure pcsc.c_pcsc_us %.1f\n", median(pcsc, rounds) / exchanges * 1e6);
    printf("figure pcsc.c_ratio %.0f\n", median(ratio, rounds));
    return 0;
}
