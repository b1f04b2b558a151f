#include "tls/BRTransportTLS.h"

#include <windows.h>
#include <wincrypt.h>
// SCH_CREDENTIALS (TLS_PARAMETERS names its algorithms in UNICODE_STRINGs).
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "tls/BRTLSNameCheck.h"

// The TLS backend over Schannel (secur32.dll) with the certificate check
// through CryptoAPI (crypt32.dll), both parts of Windows.
//
// Schannel's own certificate validation is switched off and the check made
// here, every time: Wine's Schannel accepts expired, self-signed and
// wrong-name certificates when left to validate itself, its SSL chain policy
// passes partial chains and ignores IP-address names, and Windows' policy
// falls back to the subject's CN, which nilo never accepts.
//
// Schannel works on buffers, never on the socket: every byte goes through
// BRSocketIPvx's calls that never wait, and every wait is one of ours and
// bounded. Schannel needs whole TLS records; the bytes received are held
// until they make one (at most a few records at a time), the application
// bytes of a record beyond the caller's room until the next read.

namespace {

using Clock = std::chrono::steady_clock;

// The largest TLS record on the wire: a 5-byte header and at most 2^14 bytes
// of plaintext grown by at most 2048 bytes of protection (TLS 1.2's limit,
// above TLS 1.3's 256).
constexpr size_t kRecordHeader = 5;
constexpr size_t kMostRecordBody = 16384 + 2048;
constexpr size_t kMostRecord = kRecordHeader + kMostRecordBody;
// Received bytes held at most while reading: a few records, so that one
// receive takes what a fast connection holds.
constexpr size_t kIncomingBytes = 4 * kMostRecord;
// While shaking hands Schannel may want a whole flight (a long certificate
// chain) before it says anything; a server needing more is refused.
constexpr size_t kMostHandshakeBytes = 256 * 1024;

// What a client asks of every Schannel context: a stream of records,
// protected against replay and reordering, output buffers made by Schannel,
// no client certificate picked on its own, and no certificate validation of
// its own (made here instead).
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

std::string Hex32(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// Schannel's status in words, with its number.
std::string StatusWords(SECURITY_STATUS status) {
    const char* words = nullptr;
    switch (status) {
        case SEC_E_ILLEGAL_MESSAGE: words = "the server sent a message that is not valid here"; break;
        case SEC_E_INVALID_TOKEN: words = "a malformed handshake message"; break;
        case SEC_E_ALGORITHM_MISMATCH: words = "no cipher suite in common"; break;
        case SEC_E_UNSUPPORTED_FUNCTION: words = "the server refused what the client offered"; break;
        case SEC_E_DECRYPT_FAILURE:
        case SEC_E_MESSAGE_ALTERED: words = "a record failed its integrity check"; break;
        case SEC_E_INTERNAL_ERROR: words = "Schannel failed"; break;
        case SEC_E_INSUFFICIENT_MEMORY: words = "out of memory"; break;
        case SEC_E_NO_CREDENTIALS:
        case SEC_E_UNKNOWN_CREDENTIALS: words = "Schannel refused the client's settings"; break;
        default: break;
    }
    const std::string number = "Schannel " + Hex32(static_cast<unsigned long>(status));
    return words != nullptr ? std::string(words) + " (" + number + ")" : number;
}

// The standard names of the alerts a server sends while refusing a
// handshake.
std::string AlertWords(int description) {
    static const struct {
        int number;
        const char* name;
    } kAlerts[] = {
        {0, "close_notify"},          {10, "unexpected_message"},    {20, "bad_record_mac"},
        {40, "handshake_failure"},    {42, "bad_certificate"},       {43, "unsupported_certificate"},
        {47, "illegal_parameter"},    {48, "unknown_ca"},            {49, "access_denied"},
        {50, "decode_error"},         {51, "decrypt_error"},         {70, "protocol_version"},
        {71, "insufficient_security"}, {80, "internal_error"},       {86, "inappropriate_fallback"},
        {109, "missing_extension"},   {110, "unsupported_extension"}, {112, "unrecognized_name"},
        {116, "certificate_required"}, {120, "no_application_protocol"},
    };
    for (const auto& alert : kAlerts) {
        if (alert.number == description) return std::string("the server sent the alert ") + alert.name;
    }
    return "the server sent the alert " + std::to_string(description);
}

// What the server's bytes themselves show about a refused handshake.
// Schannel's status numbers do not tell a peer that speaks no TLS at all, a
// refusal by alert and an old protocol version apart (and differ between
// Windows and Wine), while the records before encryption starts do.
struct ServerRecords {
    enum class Kind {
        Nothing,     // nothing telling (yet)
        NotTLS,      // bytes that cannot begin a TLS record
        Alert,       // a plaintext alert: `alert` is its description
        OldVersion,  // a ServerHello for a version below TLS 1.2
    };
    Kind kind = Kind::Nothing;
    int alert = 0;
};

// Reads the records at the front of what the server sent (from a record
// boundary), stopping at the first telling one.
ServerRecords ReadServerRecords(const unsigned char* bytes, size_t size) {
    ServerRecords found;
    size_t at = 0;
    while (at < size) {
        // The header: content type (20 to 24), version (major 3), length.
        const unsigned char type = bytes[at];
        if (type < 20 || type > 24 || (size - at >= 2 && bytes[at + 1] != 3)) {
            found.kind = ServerRecords::Kind::NotTLS;
            return found;
        }
        if (size - at < kRecordHeader) return found;
        const size_t length = (static_cast<size_t>(bytes[at + 3]) << 8) | bytes[at + 4];
        if (length > kMostRecordBody) {
            found.kind = ServerRecords::Kind::NotTLS;
            return found;
        }
        if (size - at - kRecordHeader < length) return found;
        // After ChangeCipherSpec (TLS 1.2) the records are encrypted.
        if (type == 20) return found;
        const unsigned char* body = bytes + at + kRecordHeader;
        // An alert before encryption is two bytes: level, description.
        if (type == 21 && length == 2) {
            found.kind = ServerRecords::Kind::Alert;
            found.alert = body[1];
            return found;
        }
        // A ServerHello (handshake type 2) names the version after its
        // 4-byte handshake header; TLS 1.3 keeps 1.2's number there.
        if (type == 22 && length >= 6 && body[0] == 2 && ((body[4] << 8) | body[5]) < 0x0303) {
            found.kind = ServerRecords::Kind::OldVersion;
            return found;
        }
        at += kRecordHeader + length;
    }
    return found;
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// ---- Credentials -----------------------------------------------------------

// Credentials are acquired and freed one thread at a time: under Wine,
// threads that acquired theirs at the same moment were seen to fail with
// SEC_E_INTERNAL_ERROR. (They are quick; the handshakes run in parallel.)
std::mutex& CredentialsLock() {
    static std::mutex lock;
    return lock;
}

// Client credentials for TLS 1.2 and newer, without a client certificate and
// without Schannel's own certificate validation. SCH_CREDENTIALS (Windows 10
// 1809 and later, and Wine) leaves the newest versions on and turns the old
// ones off; older systems refuse it and take SCHANNEL_CRED, which names the
// versions to use (TLS 1.3 is not offered through it).
bool AcquireCredentials(CredHandle& handle, std::string& detail) {
    std::lock_guard<std::mutex> hold(CredentialsLock());
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    auto* package = const_cast<SEC_WCHAR*>(UNISP_NAME_W);

    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.dwFlags = kFlags;
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials,
                                                       nullptr, nullptr, &handle, nullptr);
    if (status == SEC_E_OK) return true;

    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = kFlags;
    status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                       &handle, nullptr);
    if (status == SEC_E_OK) return true;
    detail = "cannot set up TLS: " + StatusWords(status);
    return false;
}

// ---- Trust -----------------------------------------------------------------

// A chain engine whose roots are the system's ROOT store and the source's
// extra roots (NILO_CA_FILE): an in-memory store of them joined with the
// system's in a collection, given as the engine's exclusive roots.
class ExtraRoots {
public:
    ExtraRoots() = default;
    ExtraRoots(const ExtraRoots&) = delete;
    ExtraRoots& operator=(const ExtraRoots&) = delete;

    ~ExtraRoots() {
        if (engine != nullptr) CertFreeCertificateChainEngine(engine);
        if (collection != nullptr) CertCloseStore(collection, 0);
        if (system != nullptr) CertCloseStore(system, 0);
        if (memory != nullptr) CertCloseStore(memory, 0);
    }

    bool Make(const std::vector<std::string>& roots, std::string& detail) {
        memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (memory == nullptr || collection == nullptr) {
            detail = "cannot set up TLS: no certificate store (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        for (const std::string& der : roots) {
            if (!CertAddEncodedCertificateToStore(memory, X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                  nullptr)) {
                detail = "a certificate of NILO_CA_FILE cannot be read";
                return false;
            }
        }
        CertAddStoreToCollection(collection, memory, 0, 0);
        // Without the system's store (it cannot be opened) the extra roots
        // still count; the system's roots are also tried on their own.
        system = CertOpenSystemStoreW(0, L"ROOT");
        if (system != nullptr) CertAddStoreToCollection(collection, system, 0, 0);

        // The configuration as Windows 7 defined it, ending at
        // hExclusiveTrustedPeople: Wine refuses the larger Windows 8 size.
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
        config.hExclusiveRoot = collection;
        if (!CertCreateCertificateChainEngine(&config, &engine)) {
            engine = nullptr;
            detail = "cannot set up TLS: no chain engine for NILO_CA_FILE (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        return true;
    }

    HCERTCHAINENGINE Engine() const { return engine; }

private:
    HCERTSTORE memory = nullptr;
    HCERTSTORE system = nullptr;
    HCERTSTORE collection = nullptr;
    HCERTCHAINENGINE engine = nullptr;
};

// Opening the system's store and making an engine takes milliseconds (the
// first reading of the system's roots under Wine most of a second): an
// engine is made once per set of extra roots and shared by every connection
// that has them (chain engines may be used from several threads). A few are
// kept; they are never freed at exit, when the library may still be in use.
std::shared_ptr<const ExtraRoots> KeptRoots(const std::vector<std::string>& roots, std::string& detail) {
    struct Kept {
        std::vector<std::string> roots;
        std::shared_ptr<const ExtraRoots> trust;
    };
    static std::mutex lock;
    static auto* kept = new std::vector<Kept>();
    constexpr size_t kMostKept = 8;
    std::lock_guard<std::mutex> hold(lock);
    for (const Kept& entry : *kept) {
        if (entry.roots == roots) return entry.trust;
    }
    auto made = std::make_shared<ExtraRoots>();
    if (!made->Make(roots, detail)) return nullptr;
    if (kept->size() == kMostKept) kept->erase(kept->begin());
    kept->push_back({roots, made});
    return made;
}

// The chain's errors that are one of the problems the caller tells apart are
// mapped to it; these are anything else, with words for the refusal.
const struct {
    DWORD bit;
    const char* words;
} kOtherChainErrors[] = {
    {CERT_TRUST_IS_REVOKED, "revoked"},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature in the chain is not valid"},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for server authentication"},
    {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
    {CERT_TRUST_INVALID_EXTENSION, "a certificate has an invalid extension"},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "invalid policy constraints"},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
     "outside the issuer's name constraints"},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, "explicitly distrusted"},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, "an unsupported critical extension"},
    {CERT_TRUST_HAS_WEAK_SIGNATURE, "a weak signature"},
};

void AddOther(uint32_t& problems, std::string& detail, const std::string& words) {
    problems |= BRTransportTLS::OTHER_PROBLEM;
    if (detail.empty()) detail = words;
}

// The problems of the chain built from the server's certificate (and the
// certificates it sent) by one engine: the chain's trust bits, read here
// because Wine's SSL policy passes a partial chain, then the system's SSL
// policy (the name given only for DNS names; addresses are matched here).
uint32_t ChainProblems(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, const BRTransportTLS::Peer& peer,
                       std::string& detail) {
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &para, 0, nullptr, &chain)) {
        detail = "no certificate chain can be built (error " + std::to_string(GetLastError()) + ")";
        return BRTransportTLS::OTHER_PROBLEM;
    }

    uint32_t problems = 0;
    const DWORD errors = chain->TrustStatus.dwErrorStatus;
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
        // A chain of the server's certificate alone that is its own issuer.
        const bool alone = simple != nullptr && simple->cElement == 1 &&
                           (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
        problems |= alone ? BRTransportTLS::SELF_SIGNED : BRTransportTLS::UNTRUSTED_ISSUER;
    }
    if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) && simple != nullptr) {
        for (DWORD i = 0; i < simple->cElement; ++i) {
            const LONG when = CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo);
            if (when < 0) problems |= BRTransportTLS::NOT_YET_VALID;
            if (when > 0) problems |= BRTransportTLS::EXPIRED;
        }
        if (!(problems & (BRTransportTLS::EXPIRED | BRTransportTLS::NOT_YET_VALID)))
            AddOther(problems, detail, "not valid at this time");
    }
    for (const auto& other : kOtherChainErrors) {
        if (errors & other.bit) AddOther(problems, detail, other.words);
    }

    const std::wstring name = peer.address ? std::wstring() : Wide(peer.host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.empty() ? nullptr : const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        AddOther(problems, detail, "the system's SSL policy cannot be checked");
    } else {
        const auto error = static_cast<HRESULT>(status.dwError);
        constexpr uint32_t kUntrusted = BRTransportTLS::UNTRUSTED_ISSUER | BRTransportTLS::SELF_SIGNED;
        constexpr uint32_t kTime = BRTransportTLS::EXPIRED | BRTransportTLS::NOT_YET_VALID;
        switch (error) {
            case S_OK: break;
            case CERT_E_CN_NO_MATCH: problems |= BRTransportTLS::NAME_MISMATCH; break;
            case CERT_E_EXPIRED:
                if (!(problems & kTime)) problems |= BRTransportTLS::EXPIRED;
                break;
            case CERT_E_UNTRUSTEDROOT:
            case CERT_E_UNTRUSTEDCA:
            case CERT_E_UNTRUSTEDTESTROOT:
            case CERT_E_CHAINING:
                if (!(problems & kUntrusted)) problems |= BRTransportTLS::UNTRUSTED_ISSUER;
                break;
            case CERT_E_WRONG_USAGE: AddOther(problems, detail, "not valid for server authentication"); break;
            case CRYPT_E_REVOKED: AddOther(problems, detail, "revoked"); break;
            case TRUST_E_CERT_SIGNATURE: AddOther(problems, detail, "a signature in the chain is not valid"); break;
            default:
                AddOther(problems, detail, "refused by the system's SSL policy (" + Hex32(status.dwError) + ")");
                break;
        }
    }
    CertFreeCertificateChain(chain);
    return problems;
}

// Whether the certificate names the host in a subjectAltName: a DNS name for
// a host name, an IP address for an address. The CN is never used.
bool NamesHost(PCCERT_CONTEXT certificate, const BRTransportTLS::Peer& peer) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (peer.address && entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
            const std::string bytes(reinterpret_cast<const char*>(entry.IPAddress.pbData), entry.IPAddress.cbData);
            found = BRTLSNameCheck::MatchesAddress(bytes, peer.host);
        } else if (!peer.address && entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
            // A dNSName is ASCII; anything wider matches nothing.
            std::string name;
            bool ascii = true;
            for (const wchar_t* c = entry.pwszDNSName; *c != 0; ++c) {
                if (*c > 0x7e) ascii = false;
                name += static_cast<char>(*c);
            }
            found = ascii && BRTLSNameCheck::MatchesDNSName(name, peer.host);
        }
    }
    LocalFree(names);
    return found;
}

// The whole check of the server's certificate. The system's roots are tried
// first (on Windows they may be fetched on demand); where they do not lead
// to trust and the source has roots of its own, the chain is built again
// with both.
uint32_t CertificateProblems(PCCERT_CONTEXT certificate, const BRTransportTLS::Peer& peer,
                             const ExtraRoots* extra, std::string& detail) {
    constexpr uint32_t kUntrusted = BRTransportTLS::UNTRUSTED_ISSUER | BRTransportTLS::SELF_SIGNED;
    std::string words;
    uint32_t problems = ChainProblems(nullptr, certificate, peer, words);
    if ((problems & kUntrusted) && extra != nullptr) {
        words.clear();
        problems = ChainProblems(extra->Engine(), certificate, peer, words);
    }
    if (!NamesHost(certificate, peer)) problems |= BRTransportTLS::NAME_MISMATCH;
    detail = words;
    return problems;
}

// ---- The transport ---------------------------------------------------------

class SchannelTransport : public BRTransport {
public:
    SchannelTransport(std::unique_ptr<BRSocketIPvx> socket_, const CredHandle& credentials_, std::wstring target_)
        : socket(std::move(socket_)), credentials(credentials_), target(std::move(target_)) {
        incoming.resize(kIncomingBytes);
    }

    ~SchannelTransport() override {
        if (madeContext) {
            if (established && !failed && pendingBegin == pending.size()) SendCloseNotify();
            DeleteSecurityContext(&context);
        }
        std::lock_guard<std::mutex> hold(CredentialsLock());
        FreeCredentialsHandle(&credentials);
    }

    SchannelTransport(const SchannelTransport&) = delete;
    SchannelTransport& operator=(const SchannelTransport&) = delete;

    // Gives Schannel the handshake bytes received so far (none in the first
    // call, which makes the context). Its answer for the server is kept to
    // be sent, and where it goes on, the bytes it left (the next records)
    // become the front of what was received.
    SECURITY_STATUS HandshakeStep() {
        SecBuffer in[2] = {{static_cast<ULONG>(end - begin), SECBUFFER_TOKEN, incoming.data() + begin},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc input{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc output{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            InitializeSecurityContextW(&credentials, madeContext ? &context : nullptr, Target(), kContextFlags, 0, 0,
                                       madeContext ? &input : nullptr, 0, madeContext ? nullptr : &context, &output,
                                       &attributes, nullptr);
        const bool going = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
        TakeToken(out[0], going);
        if (going) {
            madeContext = true;
            begin = in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= end - begin ? end - in[1].cbBuffer : end;
        }
        return status;
    }

    // The client's side of the handshake, within `milliseconds`.
    BRTransportTLS::Outcome Handshake(int32_t milliseconds, std::string& detail) {
        using Outcome = BRTransportTLS::Outcome;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        bool needBytes = false;  // the first call has nothing to read
        int credentialRequests = 0;
        for (;;) {
            // A raised wait signal cuts the handshake like its time limit.
            if (Clock::now() >= deadline || socket->Interrupted()) return Fail(Outcome::TimedOut);
            if (needBytes) {
                const Outcome received = ReceiveForHandshake(deadline, detail);
                if (received != Outcome::Done) return Fail(received);
            }
            const SECURITY_STATUS status = HandshakeStep();
            switch (status) {
                case SEC_E_INCOMPLETE_MESSAGE:
                    needBytes = true;
                    continue;
                case SEC_I_INCOMPLETE_CREDENTIALS:
                    // The server asks for a client certificate: none is
                    // sent, and the handshake goes on without one.
                    if (++credentialRequests > 1) return Fail(Refused(status, detail));
                    needBytes = false;
                    continue;
                case SEC_E_OK:
                case SEC_I_CONTINUE_NEEDED:
                    break;
                default:
                    return Fail(Refused(status, detail));
            }
            needBytes = begin == end;
            const Outcome sent = SendAll(deadline, detail);
            if (sent != Outcome::Done) return Fail(sent);
            if (status == SEC_E_OK) break;
        }
        SecPkgContext_StreamSizes streamSizes{};
        const SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &streamSizes);
        if (status != SEC_E_OK) {
            detail = StatusWords(status);
            return Fail(Outcome::Failed);
        }
        sizes = streamSizes;
        if (sizes.cbMaximumMessage == 0) sizes.cbMaximumMessage = 16384;
        // The credentials turn the old versions off, yet Wine's Schannel
        // completes a handshake with a server that only offers TLS 1.0 or
        // 1.1: the version agreed on is checked here.
        SecPkgContext_ConnectionInfo connection{};
        if (QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK) {
            detail = "the protocol version cannot be read";
            return Fail(Outcome::Failed);
        }
        constexpr DWORD kTooOld = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
        if (connection.dwProtocol & kTooOld) {
            detail = std::string("the server chose ") + ((connection.dwProtocol & SP_PROT_TLS1_1) ? "TLS 1.1"
                                                         : (connection.dwProtocol & SP_PROT_TLS1_0) ? "TLS 1.0"
                                                                                                    : "SSL");
            return Fail(Outcome::ProtocolVersion);
        }
        established = true;
        Compact();
        return Outcome::Done;
    }

    // The server's certificate as Schannel received it, with the store of
    // the certificates it sent along; null when none came. The caller frees it.
    PCCERT_CONTEXT ServerCertificate() {
        if (!madeContext) return nullptr;
        PCCERT_CONTEXT certificate = nullptr;
        if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK) return nullptr;
        return certificate;
    }

    bool WaitReadable(int32_t milliseconds) override {
        // Application bytes held, or records not decrypted yet: no wait.
        // Received bytes that make no whole record yet need the socket.
        if (ended || heldBegin < held.size() || (begin < end && !starved)) return true;
        if (pendingBegin < pending.size()) return socket->WaitWritable(milliseconds);
        return socket->WaitReadable(milliseconds);
    }

    int32_t Receive(char* buffer, int32_t capacity, int64_t& received) override {
        received = 0;
        // Bytes of ours that the socket had no room for go first.
        if (pendingBegin < pending.size() && !SendPending()) Fail();
        if (ended) return STATUS_OK;
        const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
        size_t total = TakeHeld(buffer, room);
        bool receivedOnce = false;
        while (total < room && !ended) {
            size_t copied = 0;
            const Step step = DecryptOne(buffer + total, room - total, copied);
            total += copied;
            if (step == Step::Decrypted) continue;
            if (step == Step::Ended) break;
            // The next record is not whole. With bytes for the caller, or
            // after this call's one receive, wait for the socket next time.
            if (total > 0 || receivedOnce) {
                starved = true;
                break;
            }
            receivedOnce = true;
            const int32_t status = ReceiveFromSocket();
            if (status == STATUS_WOULD_BLOCK) {
                starved = true;
                break;
            }
        }
        received = static_cast<int64_t>(total);
        if (total > 0 || ended) return STATUS_OK;
        return STATUS_WOULD_BLOCK;
    }

    int32_t Send(const char* data, int32_t length, int32_t& sent) override {
        sent = 0;
        if (length <= 0) return BRSocketIPvx::STATUS_OK;
        if (failed || !established) return BRSocketIPvx::STATUS_PARTIAL_SEND;
        if (pendingBegin < pending.size() && !SendPending()) {
            Fail();
            return BRSocketIPvx::STATUS_PARTIAL_SEND;
        }
        // One record at a time, each taken only once the one before it has
        // gone to the socket: what is encrypted is kept until it is sent.
        while (sent < length && pendingBegin == pending.size()) {
            const size_t piece = std::min<size_t>(static_cast<size_t>(length - sent), sizes.cbMaximumMessage);
            if (!Encrypt(data + sent, piece)) {
                Fail();
                break;
            }
            sent += static_cast<int32_t>(piece);
            if (!SendPending()) {
                Fail();
                break;
            }
        }
        return sent == length ? BRSocketIPvx::STATUS_OK : BRSocketIPvx::STATUS_PARTIAL_SEND;
    }

    bool ClosedCleanly() const override { return clean; }

    // The certificate that was checked (DER), which a new handshake in the
    // middle of the connection must not change.
    std::string serverCertificate;

private:
    enum class Step { Decrypted, NeedBytes, Ended };

    SEC_WCHAR* Target() { return target.empty() ? nullptr : &target[0]; }

    BRTransportTLS::Outcome Fail(BRTransportTLS::Outcome outcome) {
        failed = true;
        return outcome;
    }

    void Fail() {
        failed = true;
        ended = true;
    }

    // Keeps a token Schannel made for the server (to be sent) and frees it.
    void TakeToken(SecBuffer& token, bool send) {
        if (token.pvBuffer == nullptr) return;
        if (send && token.cbBuffer > 0) {
            if (pendingBegin == pending.size()) {
                pending.clear();
                pendingBegin = 0;
            }
            const char* bytes = static_cast<const char*>(token.pvBuffer);
            pending.insert(pending.end(), bytes, bytes + token.cbBuffer);
        }
        FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
    }

    // Offers the bytes kept for the server to the socket until it takes all
    // or has no room; false when the connection has failed.
    bool SendPending() {
        while (pendingBegin < pending.size()) {
            const size_t left = pending.size() - pendingBegin;
            const int32_t offered = left > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(left);
            int32_t sent = 0;
            const int32_t status = socket->SendNow(pending.data() + pendingBegin, offered, sent);
            if (status == BRSocketIPvx::STATUS_CONNECT_FAILED) return false;
            pendingBegin += static_cast<size_t>(sent > 0 ? sent : 0);
            if (status == BRSocketIPvx::STATUS_WOULD_BLOCK || sent <= 0) break;
        }
        if (pendingBegin == pending.size()) {
            pending.clear();
            pendingBegin = 0;
        }
        return true;
    }

    // Sends every byte kept for the server, waiting for room until the deadline.
    BRTransportTLS::Outcome SendAll(Clock::time_point deadline, std::string& detail) {
        while (pendingBegin < pending.size()) {
            if (!SendPending()) {
                detail = "the connection failed";
                return BRTransportTLS::Outcome::Failed;
            }
            if (pendingBegin == pending.size()) break;
            if (!socket->WaitWritable(MillisecondsLeft(deadline)) &&
                (Clock::now() >= deadline || socket->Interrupted()))
                return BRTransportTLS::Outcome::TimedOut;
        }
        return BRTransportTLS::Outcome::Done;
    }

    static int32_t MillisecondsLeft(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int32_t>(std::min<long long>(left, 0x7fffffff)) : 0;
    }

    // Moves the bytes not yet used to the front of the receive buffer.
    void Compact() {
        if (begin == 0) return;
        if (end > begin) std::memmove(incoming.data(), incoming.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }

    // One receive of what the socket holds into the free room: STATUS_OK
    // with bytes, STATUS_WOULD_BLOCK, or the end of the stream (ended).
    int32_t ReceiveFromSocket() {
        Compact();
        const size_t room = incoming.size() - end;
        if (room == 0) {
            // Cannot happen with records of bounded size; a stall is worse.
            Fail();
            return STATUS_OK;
        }
        int64_t count = 0;
        const int32_t asked = room > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(room);
        if (socket->ReceiveNow(incoming.data() + end, asked, count) == BRSocketIPvx::STATUS_WOULD_BLOCK)
            return STATUS_WOULD_BLOCK;
        if (count <= 0) {
            // The end of the stream or a failed connection; clean only if
            // close_notify came before it (then `ended` is already set).
            ended = true;
            return STATUS_OK;
        }
        end += static_cast<size_t>(std::min<int64_t>(count, asked));
        starved = false;
        return STATUS_OK;
    }

    // Receives more of the server's handshake, waiting until the deadline.
    BRTransportTLS::Outcome ReceiveForHandshake(Clock::time_point deadline, std::string& detail) {
        Compact();
        if (end == incoming.size()) {
            if (incoming.size() >= kMostHandshakeBytes) {
                detail = "the server's handshake is larger than " + std::to_string(kMostHandshakeBytes / 1024) + " KiB";
                return BRTransportTLS::Outcome::Failed;
            }
            incoming.resize(std::min(incoming.size() * 2, kMostHandshakeBytes));
        }
        for (;;) {
            if (!socket->WaitReadable(MillisecondsLeft(deadline)) &&
                (Clock::now() >= deadline || socket->Interrupted()))
                return BRTransportTLS::Outcome::TimedOut;
            int64_t count = 0;
            const int32_t asked = static_cast<int32_t>(incoming.size() - end);
            if (socket->ReceiveNow(incoming.data() + end, asked, count) == BRSocketIPvx::STATUS_WOULD_BLOCK) {
                if (Clock::now() >= deadline || socket->Interrupted()) return BRTransportTLS::Outcome::TimedOut;
                continue;
            }
            const ServerRecords records = ReadServerRecords(
                reinterpret_cast<const unsigned char*>(incoming.data() + begin), end - begin + static_cast<size_t>(count > 0 ? count : 0));
            if (records.kind == ServerRecords::Kind::NotTLS) {
                detail = "the server does not speak TLS";
                return BRTransportTLS::Outcome::Failed;
            }
            if (count <= 0) {
                const BRTransportTLS::Outcome outcome = Refused(SEC_E_OK, detail);
                if (detail.empty()) detail = "the server closed the connection";
                return outcome;
            }
            end += static_cast<size_t>(count);
            return BRTransportTLS::Outcome::Done;
        }
    }

    // Why the server refused, from its own records where they tell, else
    // from Schannel's status.
    BRTransportTLS::Outcome Refused(SECURITY_STATUS status, std::string& detail) {
        const ServerRecords records =
            ReadServerRecords(reinterpret_cast<const unsigned char*>(incoming.data() + begin), end - begin);
        switch (records.kind) {
            case ServerRecords::Kind::OldVersion:
                detail = "the server chose a version below TLS 1.2";
                return BRTransportTLS::Outcome::ProtocolVersion;
            case ServerRecords::Kind::Alert:
                detail = AlertWords(records.alert);
                return records.alert == 70 ? BRTransportTLS::Outcome::ProtocolVersion
                                           : BRTransportTLS::Outcome::Failed;
            case ServerRecords::Kind::NotTLS:
                detail = "the server does not speak TLS";
                return BRTransportTLS::Outcome::Failed;
            case ServerRecords::Kind::Nothing:
                break;
        }
        detail = status == SEC_E_OK ? std::string() : StatusWords(status);
        return BRTransportTLS::Outcome::Failed;
    }

    // Application bytes held beyond the caller's room at the last read.
    size_t TakeHeld(char* buffer, size_t room) {
        const size_t count = std::min(room, held.size() - heldBegin);
        if (count > 0) std::memcpy(buffer, held.data() + heldBegin, count);
        heldBegin += count;
        if (heldBegin == held.size()) {
            held.clear();
            heldBegin = 0;
        }
        return count;
    }

    // Decrypts the first record received, its application bytes into `out`
    // up to `room` and the rest into `held`.
    Step DecryptOne(char* out, size_t room, size_t& copied) {
        copied = 0;
        if (end - begin < kRecordHeader) return Step::NeedBytes;
        const auto* header = reinterpret_cast<const unsigned char*>(incoming.data() + begin);
        const size_t length = (static_cast<size_t>(header[3]) << 8) | header[4];
        if (length > kMostRecordBody) {
            Fail();
            return Step::Ended;
        }
        if (end - begin < kRecordHeader + length) return Step::NeedBytes;
        if (renegotiating) return Renegotiate();

        SecBuffer buffers[4] = {{static_cast<ULONG>(end - begin), SECBUFFER_DATA, incoming.data() + begin},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&context, &message, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return Step::NeedBytes;
        if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
            // A record that fails its check, an alert, a broken connection.
            Fail();
            return Step::Ended;
        }
        size_t extra = 0;
        for (const SecBuffer& buffer : buffers) {
            if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
                const char* bytes = static_cast<const char*>(buffer.pvBuffer);
                copied = std::min<size_t>(room, buffer.cbBuffer);
                std::memcpy(out, bytes, copied);
                held.assign(bytes + copied, bytes + buffer.cbBuffer);
                heldBegin = 0;
            } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                extra = buffer.cbBuffer;
            }
        }
        begin = extra <= end - begin ? end - extra : end;
        if (status == SEC_I_CONTEXT_EXPIRED) {
            // close_notify: the server has said all it will say.
            clean = true;
            ended = true;
            return Step::Ended;
        }
        if (status == SEC_I_RENEGOTIATE) {
            renegotiating = true;
            return Renegotiate();
        }
        return Step::Decrypted;
    }

    // A record held a handshake message, which Schannel takes through
    // InitializeSecurityContext with the bytes received after it: under
    // TLS 1.3 a session ticket or a key update (done at once), under TLS 1.2
    // the server's request for a new handshake, which goes on over the next
    // records. A new handshake must not bring another certificate: the one
    // checked is the one the connection keeps.
    Step Renegotiate() {
        const SECURITY_STATUS status = HandshakeStep();
        if (status == SEC_E_INCOMPLETE_MESSAGE) return Step::NeedBytes;
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
            Fail();
            return Step::Ended;
        }
        // An answer goes out now, or with the next receive or send.
        if (pendingBegin < pending.size() && !SendPending()) {
            Fail();
            return Step::Ended;
        }
        if (status == SEC_I_CONTINUE_NEEDED) {
            newHandshake = true;
            return begin < end ? Step::Decrypted : Step::NeedBytes;
        }
        renegotiating = false;
        if (newHandshake) {
            newHandshake = false;
            PCCERT_CONTEXT now = ServerCertificate();
            const bool same = now != nullptr && serverCertificate.size() == now->cbCertEncoded &&
                              std::memcmp(serverCertificate.data(), now->pbCertEncoded, now->cbCertEncoded) == 0;
            if (now != nullptr) CertFreeCertificateContext(now);
            if (!same) {
                Fail();
                return Step::Ended;
            }
        }
        return Step::Decrypted;
    }

    // One record of application bytes into the bytes kept for the server.
    bool Encrypt(const char* data, size_t length) {
        pending.assign(sizes.cbHeader + length + sizes.cbTrailer, 0);
        pendingBegin = 0;
        char* record = pending.data();
        std::memcpy(record + sizes.cbHeader, data, length);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                                {static_cast<ULONG>(length), SECBUFFER_DATA, record + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + length},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&context, 0, &message, 0) != SEC_E_OK) {
            pending.clear();
            return false;
        }
        // The trailer may come out shorter than its room.
        pending.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        return true;
    }

    // close_notify, if the socket has room now; nothing is waited for.
    void SendCloseNotify() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
        SecBufferDesc controls{SECBUFFER_VERSION, 1, control};
        if (ApplyControlToken(&context, &controls) != SEC_E_OK) return;
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc output{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(&credentials, &context, Target(), kContextFlags, 0, 0,
                                                                  nullptr, 0, nullptr, &output, &attributes, nullptr);
        TakeToken(out[0], status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED);
        SendPending();
    }

    std::unique_ptr<BRSocketIPvx> socket;
    CredHandle credentials;
    CtxtHandle context{};
    std::wstring target;  // the name sent as SNI; empty for an address
    bool madeContext = false;
    bool established = false;
    SecPkgContext_StreamSizes sizes{};

    // Received bytes not yet decrypted: [begin, end) of incoming.
    std::vector<char> incoming;
    size_t begin = 0;
    size_t end = 0;
    // Application bytes beyond the caller's room: [heldBegin, size) of held.
    std::vector<char> held;
    size_t heldBegin = 0;
    // Bytes for the server the socket has not taken yet.
    std::vector<char> pending;
    size_t pendingBegin = 0;

    bool starved = false;  // the bytes held make no whole record
    bool renegotiating = false;  // handshake records go to Schannel until it is done
    bool newHandshake = false;   // the server asked for a whole new handshake
    bool ended = false;
    bool clean = false;
    bool failed = false;
};

}  // namespace

std::unique_ptr<BRTransport> BRTransportTLS::Handshake(std::unique_ptr<BRSocketIPvx> socket, const Peer& peer,
                                                       const std::vector<std::string>& extraRoots,
                                                       int32_t milliseconds, Result& result) {
    result = Result();
    // The extra roots first: a file that cannot be used fails before the
    // server hears anything.
    std::shared_ptr<const ExtraRoots> extra;
    if (!extraRoots.empty()) {
        extra = KeptRoots(extraRoots, result.detail);
        if (!extra) return nullptr;
    }
    CredHandle credentials{};
    if (!AcquireCredentials(credentials, result.detail)) return nullptr;
    // SNI for names only; an address is sent as no name at all.
    auto transport =
        std::make_unique<SchannelTransport>(std::move(socket), credentials, peer.address ? std::wstring() : Wide(peer.host));

    result.outcome = transport->Handshake(milliseconds, result.detail);
    PCCERT_CONTEXT certificate = transport->ServerCertificate();
    if (certificate != nullptr) {
        result.certificate.assign(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
        transport->serverCertificate = result.certificate;
    }
    if (result.outcome != Outcome::Done) {
        if (certificate != nullptr) CertFreeCertificateContext(certificate);
        return nullptr;
    }
    if (certificate == nullptr) {
        result.problems = OTHER_PROBLEM;
        result.detail = "no certificate";
        return transport;
    }
    result.problems = CertificateProblems(certificate, peer, extra.get(), result.detail);
    CertFreeCertificateContext(certificate);
    return transport;
}
