#include "tls/BRTransportTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

// The TLS backend over OpenSSL 3. OpenSSL talks to the socket through a BIO
// of our own over BRSocketIPvx's calls that never wait, so every wait is one
// of ours and bounded; the handshake runs in a loop against a deadline.

namespace {

using Clock = std::chrono::steady_clock;

// ---- The socket as OpenSSL's BIO -------------------------------------------

struct SocketLink {
    BRSocketIPvx* socket = nullptr;
    bool ended = false;  // a receive found the end of the stream
};

int LinkWrite(BIO* bio, const char* data, int length) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    int32_t sent = 0;
    const int32_t status = link->socket->SendNow(data, length, sent);
    if (status == BRSocketIPvx::STATUS_WOULD_BLOCK) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return sent > 0 ? sent : -1;
}

int LinkRead(BIO* bio, char* buffer, int capacity) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    int64_t received = 0;
    if (link->socket->ReceiveNow(buffer, capacity, received) == BRSocketIPvx::STATUS_WOULD_BLOCK) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // Nothing received is the end of the stream, or a failed connection.
    if (received == 0) link->ended = true;
    return static_cast<int>(received);
}

long LinkControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            // OpenSSL tells an end of stream without close_notify from other
            // failures by this.
            return static_cast<SocketLink*>(BIO_get_data(bio))->ended ? 1 : 0;
        default:
            return 0;
    }
}

int LinkCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* LinkMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nilo socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, LinkWrite);
            BIO_meth_set_read(m, LinkRead);
            BIO_meth_set_ctrl(m, LinkControl);
            BIO_meth_set_create(m, LinkCreate);
        }
        return m;
    }();
    return method;
}

// ---- What the certificate check found --------------------------------------

struct Findings {
    uint32_t problems = 0;
    std::string detail;
};

int FindingsIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

uint32_t ProblemOf(int error) {
    switch (error) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return BRTransportTLS::SELF_SIGNED;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return BRTransportTLS::UNTRUSTED_ISSUER;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return BRTransportTLS::EXPIRED;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return BRTransportTLS::NOT_YET_VALID;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return BRTransportTLS::NAME_MISMATCH;
        default:
            return BRTransportTLS::OTHER_PROBLEM;
    }
}

void Record(Findings& findings, int error) {
    const uint32_t problem = ProblemOf(error);
    if (problem == BRTransportTLS::OTHER_PROBLEM && findings.detail.empty())
        findings.detail = X509_verify_cert_error_string(error);
    findings.problems |= problem;
}

// Called by OpenSSL for every certificate of the chain and for every problem
// it finds. It records the problem and lets the handshake go on, so that
// every problem is found and a pinned certificate can still be accepted; the
// caller refuses the connection before anything is sent on it.
int CheckCallback(int ok, X509_STORE_CTX* store) {
    if (ok) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* findings = ssl != nullptr ? static_cast<Findings*>(SSL_get_ex_data(ssl, FindingsIndex())) : nullptr;
    if (findings != nullptr) Record(*findings, X509_STORE_CTX_get_error(store));
    return 1;
}

// ---- Contexts --------------------------------------------------------------

// Whether the folder holds roots under their hashed names ("1a2b3c4d.0"), as
// c_rehash and Debian's update-ca-certificates leave them.
bool HasHashedNames(const char* folder) {
    DIR* entries = ::opendir(folder);
    if (entries == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        size_t hex = 0;
        while (hex < 8 && std::isxdigit(static_cast<unsigned char>(name[hex]))) ++hex;
        found = hex == 8 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9]));
    }
    ::closedir(entries);
    return found;
}

// What a set of extra roots makes, shared by every connection that has them:
// the context, and the roots themselves, decoded once.
//
// The system's roots are OpenSSL's default folder and file (the SSL_CERT_FILE
// and SSL_CERT_DIR variables are not read, so that trust is set the same way
// on every platform). Where the folder holds them under hashed names, a
// connection looks a root up there only when its chain needs one: OpenSSL 3
// takes tens of milliseconds to decode a whole file of roots. Such a lookup
// adds what it found to the store it searched, so each connection checks
// its chain with a store of its own (a shared one would be written by one
// thread while another reads it). Where the folder has no such names, the
// file's roots are loaded once into the context's store, which is only read
// after that.
struct Roots {
    SSL_CTX* context = nullptr;
    std::vector<X509*> extra;
    bool folder = false;

    Roots() = default;
    Roots(const Roots&) = delete;
    Roots& operator=(const Roots&) = delete;
    ~Roots() {
        for (X509* certificate : extra) X509_free(certificate);
        SSL_CTX_free(context);
    }

    // The store a connection checks its chain with: its own, or null for
    // the context's.
    X509_STORE* NewStore() const {
        if (!folder) return nullptr;
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        X509_STORE_load_path(store, X509_get_default_cert_dir());
        for (X509* certificate : extra) X509_STORE_add_cert(store, certificate);
        ERR_clear_error();
        return store;
    }
};

// OpenSSL decodes a certificate's extensions the first time a check needs
// them and keeps the result in the certificate; threads that check chains
// with the same root at once would write and read that cache together. A
// shared root has it made here, before any connection can see the root.
void Settle(X509* certificate) {
    X509_check_purpose(certificate, -1, 0);
}

std::shared_ptr<const Roots> NewRoots(const std::vector<std::string>& extraRoots, std::string& detail) {
    auto roots = std::make_shared<Roots>();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        detail = "cannot set up TLS";
        return nullptr;
    }
    roots->context = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A request is written whole or in parts, and offered again from where
    // it stopped: the owner's buffer moves.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Receive whole records and more at once, not their headers first.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
    for (const std::string& der : extraRoots) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (certificate == nullptr) {
            detail = "a certificate of NILO_CA_FILE cannot be read";
            ERR_clear_error();
            return nullptr;
        }
        Settle(certificate);
        roots->extra.push_back(certificate);
    }
    roots->folder = HasHashedNames(X509_get_default_cert_dir());
    if (!roots->folder) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        X509_STORE_load_file(store, X509_get_default_cert_file());
        for (X509* certificate : roots->extra) X509_STORE_add_cert(store, certificate);
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) Settle(certificate);
    }
    ERR_clear_error();  // a missing system file only means fewer roots; a root given twice is no problem
    return roots;
}

// Making a context takes milliseconds (OpenSSL's configuration, the roots);
// one is kept per set of extra roots, a few sets at most.
std::shared_ptr<const Roots> RootsFor(const std::vector<std::string>& extraRoots, std::string& detail) {
    static std::mutex lock;
    // Never destroyed: the library may still be in use while the process
    // exits and OpenSSL cleans up.
    static auto* kept = new std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const Roots>>>();
    constexpr size_t kMostKept = 8;
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& entry : *kept)
        if (entry.first == extraRoots) return entry.second;
    std::shared_ptr<const Roots> roots = NewRoots(extraRoots, detail);
    if (!roots) return nullptr;
    if (kept->size() == kMostKept) kept->erase(kept->begin());
    kept->emplace_back(extraRoots, roots);
    return roots;
}

// The TLS library's words for the error at the front of this thread's queue.
std::string ErrorWords() {
    const unsigned long error = ERR_peek_error();
    if (error == 0) return std::string();
    const char* reason = ERR_reason_error_string(error);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(error));
}

bool IsVersionError() {
    switch (ERR_GET_REASON(ERR_peek_error())) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
            return true;
        default:
            return false;
    }
}

// ---- The transport ---------------------------------------------------------

class OpenSSLTransport : public BRTransport {
public:
    OpenSSLTransport(std::unique_ptr<BRSocketIPvx> socket_, SSL* ssl_) : socket(std::move(socket_)), ssl(ssl_) {
        link.socket = socket.get();
        BIO* bio = BIO_new(LinkMethod());
        BIO_set_data(bio, &link);
        SSL_set_bio(ssl, bio, bio);
        SSL_set_ex_data(ssl, FindingsIndex(), &findings);
    }

    ~OpenSSLTransport() override {
        // close_notify, if the connection is sound and the socket has room;
        // nothing is waited for.
        if (!failed) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    BRTransportTLS::Outcome Handshake(int32_t milliseconds, std::string& detail) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            ERR_clear_error();
            const int rc = SSL_connect(ssl);
            if (rc == 1) return BRTransportTLS::Outcome::Done;
            const int error = SSL_get_error(ssl, rc);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                failed = true;
                const bool version = IsVersionError();
                detail = ErrorWords();
                if (detail.empty()) detail = link.ended ? "the server closed the connection" : "the connection failed";
                ERR_clear_error();
                return version ? BRTransportTLS::Outcome::ProtocolVersion : BRTransportTLS::Outcome::Failed;
            }
            // The whole handshake has the time, however the peer doles its
            // bytes out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                failed = true;
                return BRTransportTLS::Outcome::TimedOut;
            }
            const int32_t wait = static_cast<int32_t>(left);
            if (error == SSL_ERROR_WANT_READ)
                socket->WaitReadable(wait);
            else
                socket->WaitWritable(wait);
            // A raised wait signal cuts the handshake like its time limit.
            if (socket->Interrupted()) {
                failed = true;
                return BRTransportTLS::Outcome::TimedOut;
            }
        }
    }

    bool WaitReadable(int32_t milliseconds) override {
        // Decrypted bytes, or received records not yet decrypted, need no
        // wait; received bytes that make no whole record yet do.
        if (ended || SSL_pending(ssl) > 0 || (!starved && SSL_has_pending(ssl))) return true;
        return wantsWrite ? socket->WaitWritable(milliseconds) : socket->WaitReadable(milliseconds);
    }

    // Fills the room from the records at hand: a record holds at most 16 KiB,
    // and the records already received need no system call.
    int32_t Receive(char* buffer, int32_t capacity, int64_t& received) override {
        received = 0;
        if (ended) return STATUS_OK;
        const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
        size_t total = 0;
        wantsWrite = false;
        for (;;) {
            ERR_clear_error();
            size_t count = 0;
            const int rc = SSL_read_ex(ssl, buffer + total, room - total, &count);
            if (rc == 1) {
                total += count;
                starved = false;
                if (total < room && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl))) continue;
                received = static_cast<int64_t>(total);
                return STATUS_OK;
            }
            const int error = SSL_get_error(ssl, rc);
            if (error == SSL_ERROR_WANT_READ) starved = true;
            if (error == SSL_ERROR_WANT_WRITE) wantsWrite = true;
            if (total > 0) {
                // The bytes first; whatever stopped the reading comes again
                // with the next call.
                received = static_cast<int64_t>(total);
                return STATUS_OK;
            }
            switch (error) {
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_WRITE:
                    // A record without application bytes (a session ticket, a
                    // key update), or part of one.
                    return STATUS_WOULD_BLOCK;
                case SSL_ERROR_ZERO_RETURN:
                    // close_notify: nothing was cut off.
                    clean = true;
                    ended = true;
                    return STATUS_OK;
                default:
                    // The end without close_notify, a reset, a broken record.
                    failed = true;
                    ended = true;
                    ERR_clear_error();
                    return STATUS_OK;
            }
        }
    }

    int32_t Send(const char* data, int32_t length, int32_t& sent) override {
        sent = 0;
        if (failed || length <= 0) return length <= 0 ? BRSocketIPvx::STATUS_OK : BRSocketIPvx::STATUS_PARTIAL_SEND;
        // A write that found no room must be repeated with the same length.
        if (retryLength != 0 && length >= retryLength) length = retryLength;
        ERR_clear_error();
        size_t count = 0;
        const int rc = SSL_write_ex(ssl, data, static_cast<size_t>(length), &count);
        if (rc == 1) {
            retryLength = 0;
            sent = static_cast<int32_t>(count);
            return sent == length ? BRSocketIPvx::STATUS_OK : BRSocketIPvx::STATUS_PARTIAL_SEND;
        }
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            retryLength = length;
        } else {
            // The reads will find the connection ended.
            failed = true;
            ERR_clear_error();
        }
        return BRSocketIPvx::STATUS_PARTIAL_SEND;
    }

    bool ClosedCleanly() const override { return clean; }

    Findings findings;

private:
    std::unique_ptr<BRSocketIPvx> socket;
    SocketLink link;
    SSL* ssl;
    bool wantsWrite = false;
    bool starved = false;  // the last read found less than a whole record
    bool ended = false;
    bool clean = false;
    bool failed = false;
    int32_t retryLength = 0;
};

}  // namespace

std::unique_ptr<BRTransport> BRTransportTLS::Handshake(std::unique_ptr<BRSocketIPvx> socket, const Peer& peer,
                                                       const std::vector<std::string>& extraRoots,
                                                       int32_t milliseconds, Result& result) {
    result = Result();
    const std::shared_ptr<const Roots> roots = RootsFor(extraRoots, result.detail);
    if (!roots || LinkMethod() == nullptr) return nullptr;
    SSL* ssl = SSL_new(roots->context);  // holds its own reference to the context
    if (ssl == nullptr) {
        result.detail = "cannot set up TLS";
        return nullptr;
    }
    if (X509_STORE* store = roots->NewStore()) {
        SSL_set1_verify_cert_store(ssl, store);
        X509_STORE_free(store);  // the connection holds its own reference
    }
    auto transport = std::make_unique<OpenSSLTransport>(std::move(socket), ssl);

    // What the certificate must be for: the name (a DNS subjectAltName,
    // wildcards only as a whole left-most label, never the subject's CN) or
    // the address (an IP subjectAltName). SNI only for names.
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool named = peer.address ? X509_VERIFY_PARAM_set1_ip_asc(check, peer.host.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_host(check, peer.host.c_str(), peer.host.size()) == 1 &&
                                          SSL_set_tlsext_host_name(ssl, peer.host.c_str()) == 1;
    if (!named) {
        ERR_clear_error();
        result.detail = "the host " + peer.host + " cannot be checked against a certificate";
        return nullptr;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, CheckCallback);

    result.outcome = transport->Handshake(milliseconds, result.detail);
    if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0) result.certificate.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
    }
    if (result.outcome != Outcome::Done) return nullptr;

    result.problems = transport->findings.problems;
    result.detail = transport->findings.detail;
    // Whatever OpenSSL's own verdict holds counts too, should the callback
    // not have seen it; and a server without a certificate passes nothing.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK && result.problems == 0) Record(transport->findings, static_cast<int>(verdict));
    result.problems |= transport->findings.problems;
    if (result.detail.empty()) result.detail = transport->findings.detail;
    if (result.certificate.empty()) {
        result.problems |= OTHER_PROBLEM;
        result.detail = "no certificate";
    }
    return transport;
}
