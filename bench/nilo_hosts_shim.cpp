// nilo_hosts_shim: a preloaded stand-in for the C library's getaddrinfo, so
// that a benchmark can give one host name several addresses in a chosen
// order without touching the system's name service.
//
//   NILO_HOSTS=camera.test=::1,127.0.0.1 LD_PRELOAD=.../libnilo_hosts_shim.so program
//
// The named host gets the listed addresses (IPv4 or IPv6 literals, in that
// order) with the asked service as their port; every other lookup goes to
// the C library unchanged.

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using Release = void (*)(addrinfo*);

Lookup SystemLookup() { return reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo")); }
Release SystemRelease() { return reinterpret_cast<Release>(dlsym(RTLD_NEXT, "freeaddrinfo")); }

// The lists made here, which the C library must not free.
std::mutex madeLock;
std::set<addrinfo*> made;

struct Node {
    addrinfo info;
    sockaddr_storage address;
};

// A copy of one entry in a block of its own.
addrinfo* Copy(const addrinfo* entry) {
    auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    if (node == nullptr) return nullptr;
    node->info = *entry;
    node->info.ai_canonname = nullptr;
    node->info.ai_next = nullptr;
    std::memcpy(&node->address, entry->ai_addr, entry->ai_addrlen);
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
    return &node->info;
}

void FreeMade(addrinfo* list) {
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        std::free(reinterpret_cast<Node*>(list));
        list = next;
    }
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    const char* hosts = std::getenv("NILO_HOSTS");
    const char* equals = hosts != nullptr ? std::strchr(hosts, '=') : nullptr;
    if (node == nullptr || equals == nullptr || std::string(hosts, equals) != node) {
        return SystemLookup()(node, service, hints, result);
    }
    addrinfo numeric{};
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_socktype = hints != nullptr ? hints->ai_socktype : SOCK_STREAM;
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    std::istringstream addresses(equals + 1);
    for (std::string address; std::getline(addresses, address, ',');) {
        addrinfo* found = nullptr;
        if (SystemLookup()(address.c_str(), service, &numeric, &found) != 0) continue;
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if ((*tail = Copy(entry)) != nullptr) tail = &(*tail)->ai_next;
        }
        SystemRelease()(found);
    }
    if (head == nullptr) return EAI_NONAME;
    std::lock_guard<std::mutex> hold(madeLock);
    made.insert(head);
    *result = head;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* list) {
    {
        std::lock_guard<std::mutex> hold(madeLock);
        if (made.erase(list) != 0) {
            FreeMade(list);
            return;
        }
    }
    SystemRelease()(list);
}
