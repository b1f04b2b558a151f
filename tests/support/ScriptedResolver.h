#pragma once

// A stand-in for the system's name resolver (BRNameLookup::SetSource), as
// long as the object lives:
//
//   ScriptedResolver resolver({{"::1", refusedPort}, {"127.0.0.1", server.Port()}});
//   socket.Connect("camera.test", 80);   // tries [::1]:refusedPort, then 127.0.0.1
//
// Every name gets the listed addresses (literals, each with its own port),
// in their order; the port asked for is ignored. Made with a Failure, it
// answers with that error text; with Silence, it does not answer at all
// until Release() or the object's end. The destructor releases silent
// lookups and waits (bounded) until every lookup given up on has ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketShim.h"
#include "net/BRNameLookup.h"
#include "net/BRSocketPlatform.h"

class ScriptedResolver {
public:
    struct Address {
        std::string literal;
        int port;
    };

    struct Failure {
        std::string errorText;
    };
    struct Silence {};

    explicit ScriptedResolver(const std::vector<Address>& answer) : ScriptedResolver(Mode::Answer, "") {
        std::lock_guard<std::mutex> hold(Shared().lock);
        for (const Address& address : answer) {
            std::vector<BRSocketPlatform::Endpoint> found;
            if (BRSocketPlatform::ResolveNumeric(address.literal, std::to_string(address.port), found)) {
                Shared().endpoints.insert(Shared().endpoints.end(), found.begin(), found.end());
            }
        }
    }
    explicit ScriptedResolver(const Failure& failure) : ScriptedResolver(Mode::Fail, failure.errorText) {}
    explicit ScriptedResolver(Silence) : ScriptedResolver(Mode::Silent, "") {}

    ScriptedResolver(const ScriptedResolver&) = delete;
    ScriptedResolver& operator=(const ScriptedResolver&) = delete;

    ~ScriptedResolver() {
        Release();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (BRNameLookup::Abandoned() > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        BRNameLookup::Reset();
        testsupport::StopSockets();
    }

    // Lets the silent lookups end (with an error nobody reads).
    void Release() {
        std::lock_guard<std::mutex> hold(Shared().lock);
        Shared().released = true;
        Shared().changed.notify_all();
    }

    // How many lookups reached the resolver.
    int Lookups() const {
        std::lock_guard<std::mutex> hold(Shared().lock);
        return Shared().lookups;
    }

private:
    enum class Mode { Answer, Fail, Silent };

    // One resolver at a time; static, so that a lookup thread that outlives
    // its test still finds it.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        Mode mode = Mode::Answer;
        std::string errorText;
        std::vector<BRSocketPlatform::Endpoint> endpoints;
        bool released = false;
        int lookups = 0;
    };
    static State& Shared() {
        static State state;
        return state;
    }

    ScriptedResolver(Mode mode, const std::string& errorText) {
        testsupport::StartSockets();  // Windows resolves even literals through the socket library
        {
            std::lock_guard<std::mutex> hold(Shared().lock);
            Shared().mode = mode;
            Shared().errorText = errorText;
            Shared().endpoints.clear();
            Shared().released = false;
            Shared().lookups = 0;
        }
        BRNameLookup::SetSource(&Answer);
    }

    static bool Answer(const std::string&, const std::string&, int32_t,
                       std::vector<BRSocketPlatform::Endpoint>& endpoints, std::string& errorText) {
        State& state = Shared();
        std::unique_lock<std::mutex> hold(state.lock);
        ++state.lookups;
        switch (state.mode) {
            case Mode::Answer:
                endpoints = state.endpoints;
                return true;
            case Mode::Fail:
                errorText = state.errorText;
                return false;
            case Mode::Silent:
                state.changed.wait(hold, [&] { return state.released; });
                errorText = "released";
                return false;
        }
        return false;
    }
};
