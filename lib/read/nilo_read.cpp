// The exported functions of the reading interface (nilo_read.h). Only the
// shared library compiles this file; nothing leaves it as an exception: a
// program in C, or built with another compiler, could not catch one.
#include "read/nilo_read.h"

#include <new>
#include <string>

#include "read/BRReadOptions.h"
#include "read/BRReadSource.h"

struct nilo_options {
    BRReadOptions impl;
};

struct nilo_source {
    nilo_source(const char* url, const BRReadOptions* options) : impl(url, options) {}
    BRReadSource impl;
};

namespace {

// Runs a call, turning anything thrown into a status.
template <class Call>
int Guarded(Call call) noexcept {
    // The function is noexcept, so nothing thrown by a call can cross into a C caller:
    // std::bad_alloc becomes NILO_E_MEMORY and anything else becomes NILO_E_IO.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return NILO_E_MEMORY;
    } catch (...) {
        return NILO_E_IO;
    }
}

}  // namespace

// The nothrow form of new yields nullptr when memory runs out instead of throwing.
nilo_options* nilo_options_new(void) { return new (std::nothrow) nilo_options(); }

int nilo_options_set(nilo_options* options, const char* key, const char* value) {
    if (options == nullptr) return NILO_E_ARG;
    return Guarded([&] {
        // A null key or value still runs Set with two empty strings. Its result is ignored, and
        // the call returns NILO_E_ARG either way.
        if (key == nullptr || value == nullptr) {
            options->impl.Set("", "");
            return NILO_E_ARG;
        }
        return options->impl.Set(key, value) ? NILO_OK : NILO_E_ARG;
    });
}

const char* nilo_options_reason(const nilo_options* options) {
    // The pointer is the options' own string, so it stays valid only until the next Set or
    // nilo_options_free.
    return options != nullptr ? options->impl.Reason().c_str() : "no options";
}

void nilo_options_free(nilo_options* options) { delete options; }

// Every exception is caught here, not only bad_alloc. A throw for any reason gives nullptr, which
// nilo_open reports as NILO_E_MEMORY.
nilo_source* nilo_new(const char* url, const nilo_options* options) {
    try {
        return new nilo_source(url, options != nullptr ? &options->impl : nullptr);
    } catch (...) {
        return nullptr;
    }
}

int nilo_connect(nilo_source* source) {
    if (source == nullptr) return NILO_E_ARG;
    return Guarded([&] { return source->impl.Connect(); });
}

// *source is set before the connect, so on a failed open the caller still holds the source to read
// nilo_reason from and must close it. When nilo_new fails, *source is nullptr.
int nilo_open(const char* url, const nilo_options* options, nilo_source** source) {
    if (source == nullptr) return NILO_E_ARG;
    *source = nilo_new(url, options);
    if (*source == nullptr) return NILO_E_MEMORY;
    return nilo_connect(*source);
}

int nilo_next(nilo_source* source, nilo_part* part) { return nilo_next_for(source, part, -1); }

int nilo_next_for(nilo_source* source, nilo_part* part, int timeout_ms) {
    if (source == nullptr || part == nullptr) return NILO_E_ARG;
    // Any negative wait becomes -1, which Next reads as read-timeout. For example, -5 gives -1,
    // while 0 passes through as "only look".
    return Guarded([&] { return source->impl.Next(*part, timeout_ms < 0 ? -1 : timeout_ms); });
}

// Cancel and Interrupt are declared noexcept, so they run directly rather than through Guarded.
int nilo_cancel(nilo_source* source) {
    if (source == nullptr) return NILO_E_ARG;
    source->impl.Cancel();
    return NILO_OK;
}

int nilo_interrupt(nilo_source* source) {
    if (source == nullptr) return NILO_E_ARG;
    source->impl.Interrupt();
    return NILO_OK;
}

const char* nilo_reason(const nilo_source* source) {
    return source != nullptr ? source->impl.Reason() : "no source";
}

const char* nilo_outage(nilo_source* source) {
    if (source == nullptr) return "";
    try {
        // Outage and TakeLog may throw. The fallback "" is a string literal, so it stays valid
        // after the call returns.
        return source->impl.Outage();
    } catch (...) {
        return "";
    }
}

int nilo_http_status(const nilo_source* source) { return source != nullptr ? source->impl.HttpStatus() : 0; }

uint64_t nilo_reconnects(const nilo_source* source) { return source != nullptr ? source->impl.Reconnects() : 0; }

const char* nilo_tls_fingerprint(const nilo_source* source) {
    // Any thread may ask while the source's own thread changes it: each
    // asking thread gets a copy of its own.
    thread_local std::string copy;
    try {
        // Fingerprint is non-const, hence the const_cast. The thread_local copy is shared by all
        // sources, so the returned pointer lasts only until this thread calls nilo_tls_fingerprint
        // again.
        copy = source != nullptr ? const_cast<nilo_source*>(source)->impl.Fingerprint() : std::string();
    } catch (...) {
        copy.clear();
    }
    return copy.c_str();
}

const char* nilo_source_log(nilo_source* source) {
    if (source == nullptr) return "";
    try {
        return source->impl.TakeLog();
    } catch (...) {
        return "";
    }
}

// Deleting nullptr does nothing, so nilo_close(NULL) is harmless.
void nilo_close(nilo_source* source) { delete source; }

const char* nilo_status_name(int status) {
    switch (status) {
        case NILO_OK: return "NILO_OK";
        case NILO_FINISHED: return "NILO_FINISHED";
        case NILO_TIMEOUT: return "NILO_TIMEOUT";
        case NILO_CANCELLED: return "NILO_CANCELLED";
        case NILO_E_ARG: return "NILO_E_ARG";
        case NILO_E_URL: return "NILO_E_URL";
        case NILO_E_RESOLVE: return "NILO_E_RESOLVE";
        case NILO_E_CONNECT: return "NILO_E_CONNECT";
        case NILO_E_TLS: return "NILO_E_TLS";
        case NILO_E_HTTP: return "NILO_E_HTTP";
        case NILO_E_AUTH: return "NILO_E_AUTH";
        case NILO_E_PROTOCOL: return "NILO_E_PROTOCOL";
        case NILO_E_TOO_LARGE: return "NILO_E_TOO_LARGE";
        case NILO_E_STALLED: return "NILO_E_STALLED";
        case NILO_E_IO: return "NILO_E_IO";
        case NILO_E_MEMORY: return "NILO_E_MEMORY";
        // Any value outside the enum, such as a NILOState value other than 0, maps to
        // "NILO_UNKNOWN".
        default: return "NILO_UNKNOWN";
    }
}

const char* nilo_version(void) { return NILO_VERSION_TEXT; }
