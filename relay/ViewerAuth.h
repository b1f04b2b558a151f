#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The viewers' login: HTTP Digest (SHA-256 and MD5, qop=auth), and Basic
// only where the connection is encrypted, since Basic sends the password as
// it is. Nonces are made here and need no table: each carries its time,
// random bytes and a keyed hash of both, so a nonce this relay did not make
// is refused and an old one (older than five minutes) is answered as stale,
// which browsers retry without asking the person again. A bounded table of
// the nonce counts seen refuses an answer sent a second time. Any thread
// may use it.
class ViewerAuth {
public:
    enum class Verdict { Granted, Denied, Stale };

    // An empty user: no login is asked, every request is granted.
    ViewerAuth(std::string user, std::string password, bool basicAllowed);

    bool Required() const { return !user.empty(); }
    // authorization: the request's Authorization value ("" if none).
    Verdict Check(std::string_view method, std::string_view target, std::string_view authorization);
    // The WWW-Authenticate values of a 401 answer.
    std::vector<std::string> Challenges(bool stale) const;

    static constexpr const char* kRealm = "nilo-relay";

private:
    Verdict CheckDigest(std::string_view method, std::string_view target, std::string_view parameters);
    bool CheckBasic(std::string_view credentials) const;
    std::string MakeNonce() const;
    // Whether the nonce is one of ours; its age in seconds.
    bool NonceAge(const std::string& nonce, long long& age) const;
    // Whether this nonce count is new for the nonce (and records it).
    bool FreshCount(const std::string& nonce, std::uint32_t count);

    std::string user;
    std::string password;
    bool basicAllowed;
    std::array<unsigned char, 32> key{};
    std::string opaque;

    struct Counts {
        std::uint32_t highest = 0;
        std::uint64_t seen = 0;  // bit k: highest - k was used
    };
    std::mutex countsLock;  // the two below
    std::unordered_map<std::string, Counts> counts;
    std::deque<std::string> countOrder;  // oldest first, for the bound
};
