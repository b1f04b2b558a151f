// _nilo: the compiled half of the Python package, over the reading
// interface (nilo_read.h). nilo/__init__.py builds the public API on it.
//
// Waiting. Every wait runs with the GIL released, so that sources on other
// threads read in parallel. A wait that Python must be able to end is cut
// into slices of kSliceMs: between two slices the caller takes the GIL back
// and runs Python's signal handlers (Ctrl-C raises KeyboardInterrupt there,
// with the source left as it was) and looks at the interrupt flag that
// interrupt() sets for asyncio's cancellations. A connect cannot be sliced,
// so it runs on a helper thread while the caller waits in slices, and
// nilo_interrupt ends it when the caller has to leave.
//
// Threads. nilo_read.h lets one thread at a time use a source: `busy` is
// held for every call but the any-thread ones (cancel, interrupt,
// http_status, reconnects, tls_fingerprint). It is always taken with the
// GIL released, since its holder takes the GIL back between slices.

#include <pybind11/pybind11.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "nilo_read.h"

namespace py = pybind11;

namespace {

// Short enough that Ctrl-C is seen well within 0.2 s, long enough that an
// idle wait costs nothing measurable.
constexpr int kSliceMs = 50;

// next()'s answer when interrupt() ended the wait; no nilo status uses it.
constexpr int kInterrupted = 1000;

using Clock = std::chrono::steady_clock;

class Options {
public:
    Options() : options(nilo_options_new()) {
        if (options == nullptr) throw std::bad_alloc();
    }
    ~Options() { nilo_options_free(options); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // "" when taken, else why not (nilo_options_reason).
    std::string Set(const std::string& key, const std::string& value) {
        if (nilo_options_set(options, key.c_str(), value.c_str()) == NILO_OK) return std::string();
        return nilo_options_reason(options);
    }
    const nilo_options* get() const { return options; }

private:
    nilo_options* options;
};

class Reader {
public:
    Reader(const std::string& url, const Options& options) : source(nilo_new(url.c_str(), options.get())) {
        if (source == nullptr) throw std::bad_alloc();
    }
    ~Reader() {
        // Nothing else holds the reader any more, so no call is running.
        if (source != nullptr) {
            nilo_source* s = source;
            source = nullptr;
            py::gil_scoped_release unlocked;
            nilo_close(s);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // (status, reason) of nilo_connect; kInterrupted when interrupt() ended
    // it.
    py::tuple Connect() {
        std::unique_lock<std::mutex> hold = Hold();
        nilo_source* s = Open();
        struct Shared {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
            int status = NILO_OK;
        } shared;
        std::thread helper;
        {
            py::gil_scoped_release unlocked;
            helper = std::thread([&shared, s] {
                const int status = nilo_connect(s);
                std::lock_guard<std::mutex> g(shared.lock);
                shared.status = status;
                shared.finished = true;
                shared.done.notify_all();
            });
        }
        // Ends the connect and waits for the helper: nilo_interrupt may come
        // before the helper's call has begun and be forgotten, so it is said
        // again each slice until the helper is done.
        auto stop = [&] {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> g(shared.lock);
            while (!shared.finished) {
                nilo_interrupt(s);
                shared.done.wait_for(g, std::chrono::milliseconds(5));
            }
            g.unlock();
            helper.join();
        };
        for (;;) {
            bool finished;
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> g(shared.lock);
                finished = shared.done.wait_for(g, std::chrono::milliseconds(kSliceMs), [&] { return shared.finished; });
            }
            if (finished) break;
            if (interrupted.load()) {
                stop();
                return py::make_tuple(kInterrupted, "interrupted");
            }
            if (PyErr_CheckSignals() != 0) {
                stop();
                throw py::error_already_set();
            }
        }
        {
            py::gil_scoped_release unlocked;
            helper.join();
        }
        return Answer(shared.status, s);
    }

    // (NILO_OK, (data, seq, time_ns, content_type, headers, flags)) for a
    // part, else (status, reason): NILO_TIMEOUT once timeout_ms has passed
    // (with `through`, never: it waits on), kInterrupted, or nilo_next_for's
    // status.
    py::tuple Next(int timeoutMs, bool through) {
        std::unique_lock<std::mutex> hold = Hold();
        nilo_source* s = Open();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        nilo_part part;
        for (;;) {
            int sliceMs = kSliceMs;
            if (!through) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                sliceMs = static_cast<int>(left < 0 ? 0 : (left < kSliceMs ? left : kSliceMs));
            }
            int status;
            {
                py::gil_scoped_release unlocked;
                status = nilo_next_for(s, &part, sliceMs);
            }
            if (status == NILO_OK) return py::make_tuple(static_cast<int>(NILO_OK), ToTuple(part));
            if (status != NILO_TIMEOUT) return Answer(status, s);
            if (interrupted.load()) return py::make_tuple(kInterrupted, "interrupted");
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!through && (sliceMs == 0 || Clock::now() >= deadline))
                return py::make_tuple(static_cast<int>(NILO_TIMEOUT), "no part within " + std::to_string(timeoutMs) + " ms");
        }
    }

    // From any thread. interrupt() ends the wait in progress (or the next
    // one, if none has begun yet) until clear_interrupt().
    void Interrupt() {
        interrupted.store(true);
        if (source != nullptr) nilo_interrupt(source);
    }
    void ClearInterrupt() { interrupted.store(false); }
    void Cancel() {
        if (source != nullptr) nilo_cancel(source);
    }

    // Cancels what waits, waits for it to end, and closes the source. From
    // any thread; again does nothing.
    void Close() {
        if (source == nullptr) return;
        nilo_cancel(source);
        std::unique_lock<std::mutex> hold;
        {
            py::gil_scoped_release unlocked;
            hold = std::unique_lock<std::mutex>(busy);
        }
        nilo_source* s = source;
        if (s == nullptr) return;
        // Cleared under the GIL: the any-thread calls read it under the GIL.
        source = nullptr;
        py::gil_scoped_release unlocked;
        nilo_close(s);
    }
    bool Closed() const { return source == nullptr; }

    py::object Log() {
        std::unique_lock<std::mutex> hold = Hold();
        return Text(nilo_source_log(Open()));
    }
    int HttpStatus() const { return source != nullptr ? nilo_http_status(source) : 0; }
    uint64_t Reconnects() const { return source != nullptr ? nilo_reconnects(source) : 0; }
    std::string Fingerprint() const { return source != nullptr ? nilo_tls_fingerprint(source) : std::string(); }

private:
    std::unique_lock<std::mutex> Hold() {
        py::gil_scoped_release unlocked;
        return std::unique_lock<std::mutex>(busy);
    }
    nilo_source* Open() const {
        if (source == nullptr) throw py::value_error("the source is closed");
        return source;
    }

    // The status with its reason, read while the call's lock is still held.
    static py::tuple Answer(int status, nilo_source* s) { return py::make_tuple(status, Text(nilo_reason(s))); }

    static py::object Text(const char* text) {
        // Header bytes are not all ASCII: Latin-1 keeps every byte.
        return py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(text, std::strlen(text), "strict"));
    }

    // The one copy of the part's bytes: from the source's buffer, valid
    // until its next call, into the bytes object.
    static py::object ToTuple(const nilo_part& part) {
        py::object data = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(part.data), static_cast<Py_ssize_t>(part.size)));
        if (!data) throw py::error_already_set();
        return py::make_tuple(std::move(data), part.seq, part.time_ns, Text(part.content_type), Text(part.headers),
                              part.flags);
    }

    nilo_source* source;
    std::mutex busy;
    std::atomic<bool> interrupted{false};
};

}  // namespace

PYBIND11_MODULE(_nilo, m) {
    m.doc() = "The compiled half of nilo: the reading interface's calls. Use the nilo package instead.";

    m.attr("OK") = py::int_(static_cast<int>(NILO_OK));
    m.attr("FINISHED") = py::int_(static_cast<int>(NILO_FINISHED));
    m.attr("TIMEOUT") = py::int_(static_cast<int>(NILO_TIMEOUT));
    m.attr("CANCELLED") = py::int_(static_cast<int>(NILO_CANCELLED));
    m.attr("INTERRUPTED") = py::int_(kInterrupted);
    m.attr("PART_PIECE") = py::int_(NILO_PART_PIECE);
    m.attr("PART_LAST") = py::int_(NILO_PART_LAST);
    m.def("status_name", &nilo_status_name, py::arg("status"));
    m.def("version", &nilo_version);

    py::class_<Options>(m, "Options")
        .def(py::init<>())
        .def("set", &Options::Set, py::arg("key"), py::arg("value"));

    py::class_<Reader>(m, "Reader")
        .def(py::init<const std::string&, const Options&>(), py::arg("url"), py::arg("options"))
        .def("connect", &Reader::Connect)
        .def("next", &Reader::Next, py::arg("timeout_ms"), py::arg("through"))
        .def("interrupt", &Reader::Interrupt)
        .def("clear_interrupt", &Reader::ClearInterrupt)
        .def("cancel", &Reader::Cancel)
        .def("close", &Reader::Close)
        .def_property_readonly("closed", &Reader::Closed)
        .def("log", &Reader::Log)
        .def_property_readonly("http_status", &Reader::HttpStatus)
        .def_property_readonly("reconnects", &Reader::Reconnects)
        .def_property_readonly("fingerprint", &Reader::Fingerprint);
}
