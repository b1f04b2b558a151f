#include "net/BRNameLookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/BRWaitSignal.h"

namespace {

std::atomic<BRNameLookup::Source> replacedSource{nullptr};

// Guarded by each lookup's own lock as it is given up on and as it ends, so
// that it is counted exactly while it runs unwanted.
std::atomic<int32_t> abandoned{0};

// What a lookup thread and its caller share. Whichever lets go last frees it,
// so the caller may return while the thread still runs.
struct Lookup {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    bool givenUp = false;
    bool found = false;
    std::vector<BRSocketPlatform::Endpoint> endpoints;
    std::string errorText;
};

// The lookup thread: asks the source and hands over the answer. It touches
// nothing but the shared record and the counter, so it may outlive the
// caller's interest and the handle that asked.
void Run(const std::shared_ptr<Lookup>& lookup, BRNameLookup::Source source, const std::string& host,
         const std::string& service, int32_t milliseconds) {
    std::vector<BRSocketPlatform::Endpoint> endpoints;
    std::string errorText;
    const bool found = source(host, service, milliseconds, endpoints, errorText);
    std::lock_guard<std::mutex> hold(lookup->lock);
    lookup->done = true;
    lookup->found = found;
    lookup->endpoints = std::move(endpoints);
    lookup->errorText = std::move(errorText);
    if (lookup->givenUp) abandoned.fetch_sub(1);
    lookup->answered.notify_one();
}

}  // namespace

bool BRNameLookup::Resolve(const std::string& host, const std::string& service, int32_t milliseconds,
                           std::vector<BRSocketPlatform::Endpoint>& endpoints, std::string& errorText,
                           const BRWaitSignal* signal) {
    endpoints.clear();
    Source source = replacedSource.load();
    if (source == nullptr) {
        if (BRSocketPlatform::ResolveNumeric(host, service, endpoints)) return true;
        source = &BRSocketPlatform::Resolve;
    }
    if (abandoned.load() >= kMaxAbandoned) {
        errorText = "too many earlier name lookups are still unanswered";
        return false;
    }
    if (milliseconds < 1) milliseconds = 1;

    auto lookup = std::make_shared<Lookup>();
    std::thread helper;
    try {
        helper = std::thread([lookup, source, host, service, milliseconds] {
            Run(lookup, source, host, service, milliseconds);
        });
    } catch (const std::system_error&) {
        errorText = "no thread for the name lookup";
        return false;
    }

    // A signal cannot notify the condition: with one, the wait looks at it
    // every few milliseconds.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    const auto slice = std::chrono::milliseconds(signal != nullptr ? BRWaitSignal::kSliceMilliseconds : milliseconds);
    std::unique_lock<std::mutex> hold(lookup->lock);
    bool interrupted = false;
    while (!lookup->done) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        if (signal != nullptr && signal->Raised()) {
            interrupted = true;
            break;
        }
        lookup->answered.wait_until(hold, std::min(end, now + slice));
    }
    if (lookup->done) {
        endpoints = std::move(lookup->endpoints);
        errorText = std::move(lookup->errorText);
        const bool found = lookup->found;
        hold.unlock();
        helper.join();
        return found;
    }
    lookup->givenUp = true;
    abandoned.fetch_add(1);
    hold.unlock();
    // The thread runs this library's code until it ends; the library must
    // stay loaded even if the program unloads it meanwhile.
    BRSocketPlatform::KeepLoaded();
    helper.detach();
    errorText = interrupted ? "interrupted"
                            : "the name lookup did not answer within " + std::to_string(milliseconds) + " ms";
    return false;
}

void BRNameLookup::SetSource(Source source) { replacedSource.store(source); }

void BRNameLookup::Reset() { replacedSource.store(nullptr); }

int32_t BRNameLookup::Abandoned() { return abandoned.load(); }
