/* The seam between `talvex ui` and its HTTP server. The server (cpp-httplib, which brings TLS,
 * zlib and brotli with it) lives in a module that the tool loads only when `talvex ui` runs, so
 * that no other command pays for loading those libraries; the tool keeps everything else: the
 * guard, the routes, the reader and the keys, which never reach the module.
 *
 * The module exports one function, talvex_http_module_entry, which returns a table of calls.
 * What crosses is plain C: no exception, no C++ type; nothing allocated on one side is freed on
 * the other. The contract:
 *
 *  - talvex_http_module_entry(abi) returns the table for that ABI version, or NULL when the module
 *    does not speak it. The table lives as long as the module is loaded; its `size` is the size
 *    of the table the module was built with, so that a caller can refuse a shorter one.
 *  - create() binds a listening socket at once and returns the server, or NULL when it cannot
 *    (address taken, bad address, out of memory). port() tells the port bound.
 *  - serve() accepts connections until stop() and returns 0 then; nonzero when the server failed.
 *    It calls `admit` for each request once its head is read, before any body: an admit that
 *    answers (calls `respond`) ends the request there. Otherwise, for GET, HEAD and POST, the body
 *    (at most `max_body` bytes, else the module answers 413 itself) is read and `handle` is
 *    called, which must answer; one that does not gets 500. Other methods get the server's own
 *    answer without `handle`. Both run on the server's threads, several at once: the caller
 *    serialises what needs it. Neither may throw or unwind into the module.
 *  - respond() copies everything it is given before it returns; a second call for the same
 *    request is ignored. The request and its strings live until the handler returns.
 *  - stop() may be called from any thread while serve() runs; destroy() after serve() returned
 *    (or instead of it), once. */
#ifndef TALVEX_WORKBENCH_HTTP_MODULE_H
#define TALVEX_WORKBENCH_HTTP_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALVEX_HTTP_MODULE_ABI 1u
#define TALVEX_HTTP_MODULE_ENTRY "talvex_http_module_entry"

typedef struct talvex_http_field {
    const char* name;
    const char* value;
} talvex_http_field;

typedef struct talvex_http_request {
    const char* method; /* "GET", "POST", ... */
    const char* path;   /* percent-decoded, without the query */
    /* As received, in order; names are compared without regard to case. */
    const talvex_http_field* headers;
    size_t header_count;
    /* The query's parameters, decoded. */
    const talvex_http_field* params;
    size_t param_count;
    /* NULL and 0 for `admit`. */
    const char* body;
    size_t body_size;
} talvex_http_request;

/* `reply` is the handle the module passed to the handler. */
typedef void (*talvex_http_respond)(void* reply, int status, const char* content_type, const char* body,
                                    size_t body_size);
typedef void (*talvex_http_handler)(void* context, const talvex_http_request* request, talvex_http_respond respond,
                                    void* reply);

typedef struct talvex_http_options {
    const char* address; /* to bind: "127.0.0.1", "::1", "0.0.0.0" */
    int port;            /* 0: a free one */
    size_t max_body;
    int read_timeout_s, write_timeout_s;
    int keep_alive_max_count;
    /* Sent with every response, also the module's own (413, 404). */
    const talvex_http_field* headers;
    size_t header_count;
} talvex_http_options;

typedef struct talvex_http_server talvex_http_server;

typedef struct talvex_http_module {
    uint32_t abi;
    uint32_t size;
    talvex_http_server* (*create)(const talvex_http_options* options);
    int (*port)(const talvex_http_server* server);
    int (*serve)(talvex_http_server* server, talvex_http_handler admit, talvex_http_handler handle, void* context);
    void (*stop)(talvex_http_server* server);
    void (*destroy)(talvex_http_server* server);
} talvex_http_module;

typedef const talvex_http_module* (*talvex_http_module_entry_call)(uint32_t abi);

#ifdef __cplusplus
}
#endif

#endif
