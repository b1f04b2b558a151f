#pragma once

// nilo.hpp: C++17 over the reading interface (nilo_read.h), header only.
//
//     nilo::Options options;
//     options.set("read-timeout", "2000");
//     nilo::Source camera("http://127.0.0.1:8088/camera.mjpg", options);
//     for (const nilo::Part& part : camera)      // until the source ends
//         use(part.bytes(), part.seq);
//
// Failures throw nilo::Error (status, reason, HTTP status). A Source is
// move-only and closes itself. Its threads rules are nilo_read.h's: one
// thread at a time uses it; cancel() and interrupt() from any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "nilo_read.h"

namespace nilo {

// A failure of a source, or a refused option.
class Error : public std::runtime_error {
public:
    Error(int status, const std::string& reason, int httpStatus = 0)
        : std::runtime_error(std::string(nilo_status_name(status)) + ": " + reason),
          status_(status),
          reason_(reason),
          httpStatus_(httpStatus) {}

    // The status (NILO_E_TLS ...), its name, the reason alone, the last
    // response's status code (0 before one).
    int status() const noexcept { return status_; }
    const char* statusName() const noexcept { return nilo_status_name(status_); }
    const std::string& reason() const noexcept { return reason_; }
    int httpStatus() const noexcept { return httpStatus_; }

private:
    int status_;
    std::string reason_;
    int httpStatus_;
};

// The options of a source (nilo_read.h lists the keys).
class Options {
public:
    Options() : options_(nilo_options_new()) {
        if (options_ == nullptr) throw std::bad_alloc();
    }
    ~Options() { nilo_options_free(options_); }
    Options(Options&& other) noexcept : options_(std::exchange(other.options_, nullptr)) {}
    Options& operator=(Options&& other) noexcept {
        std::swap(options_, other.options_);
        return *this;
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // Throws nilo::Error (NILO_E_ARG, naming the key) for a refused key or value.
    Options& set(const std::string& key, const std::string& value) {
        if (nilo_options_set(options_, key.c_str(), value.c_str()) != NILO_OK)
            throw Error(NILO_E_ARG, nilo_options_reason(options_));
        return *this;
    }
    Options& set(const std::string& key, long long value) { return set(key, std::to_string(value)); }

    const nilo_options* get() const noexcept { return options_; }

private:
    nilo_options* options_;
};

// A part as nilo_next hands it out: valid until the source's next call.
struct Part {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t seq = 0;
    std::int64_t timeNs = 0;
    std::string_view contentType;
    std::string_view headers;
    unsigned flags = 0;

    std::string_view bytes() const noexcept { return {reinterpret_cast<const char*>(data), size}; }
    bool piece() const noexcept { return (flags & NILO_PART_PIECE) != 0; }
    bool last() const noexcept { return (flags & NILO_PART_LAST) != 0; }
};

class Source {
public:
    // Opens the source; throws nilo::Error when that fails.
    explicit Source(const std::string& url, const Options& options = Options()) : Source(url, options, true) {}
    // Makes the source without opening it: connect(), or the first next(),
    // opens it (and another thread may cancel() meanwhile).
    static Source unopened(const std::string& url, const Options& options = Options()) {
        return Source(url, options, false);
    }

    ~Source() { nilo_close(source_); }
    Source(Source&& other) noexcept
        : source_(std::exchange(other.source_, nullptr)), part_(other.part_), finished_(other.finished_) {}
    Source& operator=(Source&& other) noexcept {
        std::swap(source_, other.source_);
        std::swap(part_, other.part_);
        std::swap(finished_, other.finished_);
        return *this;
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void connect() { check(nilo_connect(source_)); }

    // The next part; nothing when the wait passes (timeoutMs, -1:
    // read-timeout) or the source has ended (finished() tells). Throws
    // nilo::Error for a failure and for a cancelled source.
    std::optional<Part> next(int timeoutMs = -1) {
        const int status = nilo_next_for(source_, &part_, timeoutMs);
        if (status == NILO_OK) return toPart(part_);
        if (status == NILO_FINISHED) {
            finished_ = true;
            return std::nullopt;
        }
        if (status == NILO_TIMEOUT) return std::nullopt;
        check(status);
        return std::nullopt;
    }
    bool finished() const noexcept { return finished_; }

    void cancel() noexcept { nilo_cancel(source_); }
    void interrupt() noexcept { nilo_interrupt(source_); }
    std::string reason() const { return nilo_reason(source_); }
    int httpStatus() const noexcept { return nilo_http_status(source_); }
    std::uint64_t reconnects() const noexcept { return nilo_reconnects(source_); }
    std::string tlsFingerprint() const { return nilo_tls_fingerprint(source_); }
    std::string log() { return nilo_source_log(source_); }
    nilo_source* get() const noexcept { return source_; }

    // Parts until the source ends, waiting through read timeouts.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Part;
        using difference_type = std::ptrdiff_t;
        using pointer = const Part*;
        using reference = const Part&;

        iterator() = default;
        explicit iterator(Source* source) : source_(source) { advance(); }
        reference operator*() const { return part_; }
        pointer operator->() const { return &part_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const { return source_ == other.source_; }
        bool operator!=(const iterator& other) const { return source_ != other.source_; }

    private:
        void advance() {
            for (;;) {
                if (std::optional<Part> p = source_->next()) {
                    part_ = *p;
                    return;
                }
                if (source_->finished()) {
                    source_ = nullptr;
                    return;
                }
            }
        }
        Source* source_ = nullptr;
        Part part_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    Source(const std::string& url, const Options& options, bool open)
        : source_(nilo_new(url.c_str(), options.get())) {
        if (source_ == nullptr) throw std::bad_alloc();
        if (open) {
            const int status = nilo_connect(source_);
            if (status != NILO_OK) {
                Error error(status, nilo_reason(source_), nilo_http_status(source_));
                nilo_close(source_);
                source_ = nullptr;
                throw error;
            }
        }
    }

    void check(int status) const {
        if (status != NILO_OK) throw Error(status, nilo_reason(source_), nilo_http_status(source_));
    }
    static Part toPart(const nilo_part& p) {
        Part part;
        part.data = p.data;
        part.size = p.size;
        part.seq = p.seq;
        part.timeNs = p.time_ns;
        part.contentType = p.content_type;
        part.headers = p.headers;
        part.flags = p.flags;
        return part;
    }

    nilo_source* source_;
    nilo_part part_{};
    bool finished_ = false;
};

}  // namespace nilo
