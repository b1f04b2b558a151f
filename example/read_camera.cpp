// read_camera.cpp: the newest picture of a camera, ten times, or why not.
#include <cstdio>
#include <nilo.hpp>

// Any nilo::Error thrown while opening the camera or reading its pictures lands in the handler at
// the end, which prints it and returns 1.
int main(int argc, char** argv) try {
    nilo::Options options;
    options.set("read-timeout", 5000).set("newest", "1");
    nilo::Source camera(argc > 1 ? argv[1] : "http://127.0.0.1:8088/camera.mjpg", options);
    int n = 0;
    for (const nilo::Part& part : camera) {
        // %.*s prints the content type with an explicit length, so the text needs no terminating
        // NUL.
        std::printf("picture %llu: %zu bytes of %.*s\n", static_cast<unsigned long long>(part.seq), part.size,
                    static_cast<int>(part.contentType.size()), part.contentType.data());
        // The count stops the loop after the tenth picture.
        if (++n == 10) break;
    }
    return 0;
} catch (const nilo::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
