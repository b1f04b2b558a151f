// A preloaded stand-in for the C library's getaddrinfo that never answers
// a lookup of the host "silent.test" (it waits until the process ends), so that a
// test can stop nilo-grab in the middle of a name lookup. Every other name
// goes to the C library. When NILO_TEST_LOOKUP_MARK names a file, the file
// is made as the silent lookup begins.
//
//   NILO_TEST_LOOKUP_MARK=/tmp/x LD_PRELOAD=.../libgrab_silent_lookup.so nilo-grab http://silent.test/

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result) {
    // A look at whether the name is an address (AI_NUMERICHOST) is answered
    // as ever: only the lookup of the name itself stays silent.
    const bool numeric = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    if (node != nullptr && !numeric && std::strcmp(node, "silent.test") == 0) {
        if (const char* mark = std::getenv("NILO_TEST_LOOKUP_MARK")) {
            const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        for (;;) ::pause();
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return system(node, service, hints, result);
}
