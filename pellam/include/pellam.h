/*
 * The USB link library's interface: four operations that move bytes between the PC and the
 * reader. TALVEX imports exactly these four; on Windows it takes them from Pellam.DLL by ordinal
 * (link_init 5, link_reset 6, link_write 4, link_read 2), elsewhere by name from libpellam.so.
 *
 * This project's libpellam is a stand-in for the vendor's library: it picks a link driver from
 * the connection string in PELLAM_LINK when link_init is called (see pellam/README.md).
 */
#ifndef PELLAM_H
#define PELLAM_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define PELLAM_CALL __stdcall
#else
#define PELLAM_CALL
#endif

#if defined(_WIN32)
#if defined(PELLAM_BUILDING)
#define PELLAM_API /* names and ordinals come from the module-definition file */
#else
#define PELLAM_API __declspec(dllimport)
#endif
#elif defined(PELLAM_BUILDING)
#define PELLAM_API __attribute__((visibility("default")))
#else
#define PELLAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the link. 0 on success; anything else is a failure the caller passes on. */
PELLAM_API int32_t PELLAM_CALL link_init(void);

/* Resets the link (reopens the device where there is one). 0 on success. */
PELLAM_API int32_t PELLAM_CALL link_reset(void);

/* Delivers count bytes to the reader within timeout. 0 when all of them were delivered;
 * anything else is a failed attempt. */
PELLAM_API int32_t PELLAM_CALL link_write(const uint8_t* bytes, int32_t count, uint32_t timeout);

/* Waits up to timeout for one reply frame and stores it in buffer[0..capacity-1].
 * Exactly -1 means nothing usable arrived; any other value means the buffer holds a reply
 * (this stand-in returns the number of bytes stored). */
PELLAM_API int32_t PELLAM_CALL link_read(uint8_t* buffer, int32_t capacity, uint32_t timeout);

/*
 * Beyond the vendor's four: a seam for programs that bring a link of their own (test doubles,
 * fuzzers, benchmarks). While a backend is installed, link_init, link_reset, link_write and
 * link_read go to it and PELLAM_LINK is not read. Passing NULL uninstalls it and closes nothing
 * of the caller's. The structure must outlive its installation.
 */
typedef struct pellam_backend {
    void* context;
    int32_t (*init)(void* context);
    int32_t (*reset)(void* context);
    int32_t (*write)(void* context, const uint8_t* bytes, int32_t count, uint32_t timeout);
    int32_t (*read)(void* context, uint8_t* buffer, int32_t capacity, uint32_t timeout);
} pellam_backend;

PELLAM_API void PELLAM_CALL pellam_install_backend(const pellam_backend* backend);

/*
 * The connection string for the next link_init, in place of PELLAM_LINK, so that a program can
 * choose the reader without changing its own environment. It is used once: the link_init after
 * that reads PELLAM_LINK again. NULL or "" forgets a string set before. The string is copied.
 * 0 on success, -1 when it cannot be kept.
 */
PELLAM_API int32_t PELLAM_CALL pellam_set_connection(const char* connection);

/*
 * Beyond the vendor's four: why the last operation that failed did, as one line of text for the
 * user ("cannot open link 'emulator:rw,cards=a.mfd': ...", "cannot save the card to ..."), so
 * that a program can show the reason beside TALVEX's status. Copies at most capacity - 1 bytes
 * and a terminating NUL into buffer and returns the length of the whole text, 0 when there is
 * none: a buffer shorter than the return value plus one got it cut short. link_init clears it
 * when it starts. Safe from any thread, at any time.
 */
PELLAM_API int32_t PELLAM_CALL pellam_last_error(char* buffer, int32_t capacity);

/*
 * Beyond the vendor's four, for programs that report what they run on: this link library's
 * version ("1.5.0"), a string that lives as long as the library.
 */
PELLAM_API const char* PELLAM_CALL pellam_version(void);

/*
 * Beyond the vendor's four: what kind of failure the last link_init that failed met, so that a
 * program can tell its user whether to fix the connection string or the device.
 */
#define PELLAM_OPEN_OK 0             /* no failure, or none this library could tell */
#define PELLAM_OPEN_BAD_CONNECTION 1 /* the connection string, or a file it names, is wrong */
#define PELLAM_OPEN_UNREACHABLE 2    /* the device or peer it names could not be reached */
PELLAM_API int32_t PELLAM_CALL pellam_open_failure(void);

/*
 * Beyond the vendor's four: the link library's messages (why a link did not open and which
 * drivers there are, a change the emulated reader could not keep, each link opened). A library
 * inside another program keeps quiet, so none is shown unless asked for. PELLAM_LOG=LEVEL shows
 * those of that level and more severe on stderr as "pellam: MESSAGE"; LEVEL is off, error,
 * warning, info or debug (or 0 to 4). A program chooses for itself with pellam_set_log, which
 * wins over PELLAM_LOG: messages up to `level` go to callback(context, level, message), or to
 * stderr when callback is NULL; PELLAM_LOG_OFF silences them, and PELLAM_LOG_ENVIRONMENT hands
 * the choice back to PELLAM_LOG. The message is valid during the call only; the callback may be
 * called from any thread that calls the link library, never twice at once from the same call,
 * and must not block. 0 on success, -1 for a level out of range (nothing changes). Whatever the
 * level, the reason for a failure is kept for pellam_last_error.
 */
#define PELLAM_LOG_ENVIRONMENT (-1)
#define PELLAM_LOG_OFF 0
#define PELLAM_LOG_ERROR 1
#define PELLAM_LOG_WARNING 2
#define PELLAM_LOG_INFO 3
#define PELLAM_LOG_DEBUG 4
typedef void(PELLAM_CALL* pellam_log_callback)(void* context, int32_t level, const char* message);
PELLAM_API int32_t PELLAM_CALL pellam_set_log(int32_t level, pellam_log_callback callback, void* context);

/*
 * Threads: every operation above holds one lock of the library for its whole length, so calls
 * from several threads at once are safe and take turns. Turns are per operation: a write from
 * one thread and a read from another can come between a thread's own write and read, and take
 * its reply, so a program that exchanges frames from several threads serialises its exchanges.
 */

#ifdef __cplusplus
}
#endif

#endif /* PELLAM_H */
