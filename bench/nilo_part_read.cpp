// nilo_part_read: reads one source through the reading interface, whole
// parts with nilo_next, as a subject of the HTTP benchmark beside
// nilo_http_read (GetData).
//
//   nilo_part_read URL
//
// Calls nilo_next until the source ends, then prints "bytes=N elapsed=S
// cpu=S", N counting each part's bytes and 4 more per part, so that it
// equals what GetData delivers for the same stream (the 4-byte lengths
// before the parts). Exits 1 when the source failed.

#include "nilo_read.h"

#include "CpuSeconds.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nilo_part_read URL\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    nilo_options* options = nilo_options_new();
    nilo_options_set(options, "read-timeout", "60000");
    nilo_source* source = nullptr;
    int status = nilo_open(argv[1], options, &source);
    nilo_options_free(options);
    unsigned long long bytes = 0;
    nilo_part part;
    while (status == NILO_OK && (status = nilo_next(source, &part)) == NILO_OK) bytes += part.size + 4;
    if (status != NILO_FINISHED) {
        std::fprintf(stderr, "nilo_part_read: %s: %s\n", nilo_status_name(status), nilo_reason(source));
        nilo_close(source);
        return 1;
    }
    nilo_close(source);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bytes=%llu elapsed=%.6f cpu=%.3f\n", bytes, elapsed, CpuSeconds());
    return 0;
}
