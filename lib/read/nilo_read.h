#ifndef NILO_READ_H
#define NILO_READ_H

/*
 * nilo_read.h: the reading interface of the nilo_X86 library.
 *
 * A program opens a source by URL (http, https, file), then asks for whole
 * parts: the pictures of a multipart camera stream one by one, or the body
 * of a plain resource (a snapshot URL, a file) as one part. Every call
 * returns a status (below); when it is not NILO_OK, nilo_reason says why in
 * one line. Nothing is written to standard output or standard error.
 *
 *     nilo_options* o = nilo_options_new();
 *     nilo_options_set(o, "read-timeout", "2000");
 *     nilo_source* s = NULL;
 *     int rc = nilo_open("http://127.0.0.1:8088/camera.mjpg", o, &s);
 *     nilo_options_free(o);
 *     nilo_part part;
 *     while (rc == NILO_OK && (rc = nilo_next(s, &part)) == NILO_OK)
 *         use(part.data, part.size);
 *     if (rc != NILO_FINISHED) fprintf(stderr, "%s\n", nilo_reason(s));
 *     nilo_close(s);
 *
 * Options (nilo_options_set; every value is a string, every time in ms):
 *   connect-timeout  the whole open: lookup, connect, TLS, the response's
 *                    header (redirects and an answered challenge included).
 *                    Default 10000.
 *   read-timeout     how long one nilo_next waits for a part before it
 *                    returns NILO_TIMEOUT (the source stays usable).
 *                    Default 5000; 0 only looks.
 *   stall-timeout    no byte for this long fails the source
 *                    (NILO_E_STALLED). Default 30000; 0 never.
 *   reconnect        "1": a failure, or the end of a multipart stream, opens
 *                    the URL again: attempts 1 s apart for the first 10 s of
 *                    an outage, then the wait doubles up to 30 s; back to 1 s
 *                    after a part. nilo_next waits through it within its own
 *                    wait; seq goes on. Never retried: NILO_E_ARG,
 *                    NILO_E_URL, NILO_E_AUTH, 4xx answers other than 408 and
 *                    429, an untrusted certificate or a TLS version in
 *                    common missing, a refused redirect or a redirect loop,
 *                    and cancelling. Default "0".
 *   newest           "1": a program slower than its source gets the newest
 *                    whole part that has arrived; older ones are dropped
 *                    (seq shows the gap). Default "0".
 *   poll             the URL is a single picture (a snapshot URL), fetched
 *                    at every multiple of this interval counted from the
 *                    epoch; a missed tick is skipped, not made up. Each body
 *                    is one part. Default: off.
 *   max-part         bytes: a larger part of a multipart stream fails with
 *                    NILO_E_TOO_LARGE; a larger plain body (or file) comes
 *                    in pieces of this size (NILO_PART_PIECE). Default
 *                    16777216 (16 MiB), at most 268435456.
 *   ca-file, pin     like the variables NILO_CA_FILE and NILO_TLS_PIN, for
 *                    this source only; when either is set, neither variable
 *                    is read. "pin" may be set several times (entries add).
 *   user, password   credentials, sent only to answer a 401 challenge of the
 *                    URL's own scheme, host and port (Basic, Digest); they
 *                    replace those written in the URL.
 *   header           an extra request line "Name: value", sent to the URL's
 *                    scheme, host and port only (never across a redirect to
 *                    another); may be set several times. Refused: CR or LF,
 *                    Host, Content-Length, Transfer-Encoding, and
 *                    Authorization when user or password is set. Values of
 *                    headers that carry secrets are masked in the log.
 * Setting a key twice replaces it, except "pin" and "header", which add.
 *
 * Threads. One source is used by one thread at a time; different sources
 * are independent of each other. nilo_cancel, nilo_interrupt,
 * nilo_http_status, nilo_reconnects and nilo_tls_fingerprint may be called
 * from any thread at any time while the source is open, and
 * nilo_source_log from one other thread; nilo_cancel and nilo_interrupt
 * are also async-signal-safe (a signal handler may call them). An
 * interrupt ends the wait in progress; one that comes between two calls
 * has no wait to end and is forgotten. A source with "newest", "reconnect" or "poll" reads on a thread of
 * its own between the calls; any other source does all its work inside the
 * calls, on the caller's thread.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* The DLL's build defines nilo_X86_EXPORTS; programs import the functions. */
#if defined(nilo_X86_EXPORTS)
#define NILO_READ_API __declspec(dllexport)
#else
#define NILO_READ_API __declspec(dllimport)
#endif
#else
#define NILO_READ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. None equals a NILOState value (0 to 5) but NILO_OK, so a
 * program that also uses nilo.h cannot mix them up. */
enum nilo_status {
    NILO_OK = 0,          /* a part was handed out */
    NILO_FINISHED = 100,  /* the source ended properly; no more parts */
    NILO_TIMEOUT = 101,   /* no part within the wait (or nilo_interrupt); the source is still usable */
    NILO_CANCELLED = 102, /* nilo_cancel was called; final */

    NILO_E_ARG = -1,       /* a bad argument or option (the reason names it) */
    NILO_E_URL = -2,       /* the URL cannot be read, or its scheme is not served */
    NILO_E_RESOLVE = -3,   /* the host name was not found, or the lookup did not answer */
    NILO_E_CONNECT = -4,   /* no address of the host accepted a connection in time */
    NILO_E_TLS = -5,       /* the certificate is not trusted, or the handshake failed */
    NILO_E_HTTP = -6,      /* a final answer of 300 or more that is not followed (nilo_http_status) */
    NILO_E_AUTH = -7,      /* 401: no credentials, or wrong ones */
    NILO_E_PROTOCOL = -8,  /* the server broke HTTP or multipart; a refused redirect or a loop */
    NILO_E_TOO_LARGE = -9, /* a part larger than max-part */
    NILO_E_STALLED = -10,  /* no byte for stall-timeout */
    NILO_E_IO = -11,       /* the connection was cut or reset; a file could not be read */
    NILO_E_MEMORY = -12    /* memory ran out */
};

/* nilo_part.flags */
#define NILO_PART_PIECE 1u /* a piece of a plain body (or file) larger than max-part */
#define NILO_PART_LAST 2u  /* with NILO_PART_PIECE: the body's last piece */

typedef struct nilo_options nilo_options;
typedef struct nilo_source nilo_source;

typedef struct nilo_part {
    const unsigned char* data; /* valid until the next nilo_next, nilo_next_for or nilo_close */
    size_t size;               /* never 0: empty parts are skipped */
    uint64_t seq;              /* 1, 2, 3 ... over the source's life, reconnects included; a gap = parts dropped */
    int64_t time_ns;           /* wall clock (ns since 1970) when its last byte arrived */
    const char* content_type;  /* the part's (or plain body's) Content-Type; "" if none */
    const char* headers;       /* the part's header block as received (a plain body: the response's); "" if none */
    unsigned flags;            /* NILO_PART_PIECE, NILO_PART_LAST */
} nilo_part;

/* Options. A source copies them: they may be changed or freed afterwards. */
NILO_READ_API nilo_options* nilo_options_new(void); /* NULL only when memory runs out */
/* NILO_OK, or NILO_E_ARG with the reason in nilo_options_reason. */
NILO_READ_API int nilo_options_set(nilo_options* options, const char* key, const char* value);
NILO_READ_API const char* nilo_options_reason(const nilo_options* options); /* "" after a success */
NILO_READ_API void nilo_options_free(nilo_options* options);

/* Makes a source without any I/O (options may be NULL: the defaults). NULL
 * only when memory runs out. A bad URL or option is reported by the first
 * nilo_connect or nilo_next. */
NILO_READ_API nilo_source* nilo_new(const char* url, const nilo_options* options);
/* Opens the source: lookup, connect race, TLS, redirects and the answer to
 * a 401, up to the final response's header, within connect-timeout.
 * nilo_next calls it when it has not been. Another thread may cancel it
 * meanwhile. With "reconnect", a failure that may pass is returned here
 * too, and the source keeps trying (a later nilo_connect returns NILO_OK,
 * nilo_next waits for the parts); a final one is returned by every later
 * call. */
NILO_READ_API int nilo_connect(nilo_source* source);
/* nilo_new and nilo_connect. *source is set whenever memory allows, also
 * when the open fails, so that nilo_reason can say why: the caller always
 * closes it. */
NILO_READ_API int nilo_open(const char* url, const nilo_options* options, nilo_source** source);

/* The next part: NILO_OK with *part filled; NILO_FINISHED; NILO_TIMEOUT
 * after read-timeout; NILO_CANCELLED; or a failure, which every later call
 * returns again (unless "reconnect" retries it). */
NILO_READ_API int nilo_next(nilo_source* source, nilo_part* part);
/* The same with this call's own wait for a part in ms (-1: read-timeout;
 * 0: only looks). A source read on the caller's thread that is not open
 * yet is opened first, within connect-timeout: call nilo_connect first to
 * keep every nilo_next_for within its own wait. */
NILO_READ_API int nilo_next_for(nilo_source* source, nilo_part* part, int timeout_ms);

/* From any thread or a signal handler. nilo_cancel is final: a call waiting
 * on the source returns NILO_CANCELLED within 50 ms, and so does every later
 * call. nilo_interrupt ends the wait in progress with NILO_TIMEOUT and
 * leaves the source usable (an interrupted connect starts again at the next
 * call). Both return NILO_OK, or NILO_E_ARG for NULL. */
NILO_READ_API int nilo_cancel(nilo_source* source);
NILO_READ_API int nilo_interrupt(nilo_source* source);

/* One line: why the last call did not return NILO_OK ("" after NILO_OK). */
NILO_READ_API const char* nilo_reason(const nilo_source* source);
/* With "reconnect": why the source is without its camera now (the failure
 * it is trying again after), "" while it reads. Valid until the next call
 * on the source. */
NILO_READ_API const char* nilo_outage(nilo_source* source);
/* The status code of the last response, 0 before one. */
NILO_READ_API int nilo_http_status(const nilo_source* source);
/* How often the source has opened its URL again after the first time. */
NILO_READ_API uint64_t nilo_reconnects(const nilo_source* source);
/* The SHA-256 fingerprint of the server's certificate (AA:BB:...), once a
 * TLS handshake has shown one; "" before. */
NILO_READ_API const char* nilo_tls_fingerprint(const nilo_source* source);
/* The protocol log since the last call (requests, response and part
 * headers, what failed), secrets masked. Valid until the next call of
 * nilo_source_log or nilo_close. It may be called from another thread than
 * the one reading the source, but from one thread at a time. */
NILO_READ_API const char* nilo_source_log(nilo_source* source);
/* Closes the source and frees it; NULL is ignored. Parts handed out are no
 * longer valid. Must not run while another thread is inside a call on it. */
NILO_READ_API void nilo_close(nilo_source* source);

/* The status constant's name: "NILO_OK", "NILO_E_TLS" ...; "NILO_UNKNOWN"
 * for any other value. */
NILO_READ_API const char* nilo_status_name(int status);
/* The library's version, "1.8.0". */
NILO_READ_API const char* nilo_version(void);

#ifdef __cplusplus
}
#endif

#endif /* NILO_READ_H */
