/* read_camera.c: prints the first ten pictures of a camera, or why not. */
#include <stdio.h>
#include <nilo_read.h>

int main(int argc, char** argv) {
    const char* url = argc > 1 ? argv[1] : "http://127.0.0.1:8088/camera.mjpg";
    nilo_options* options = nilo_options_new();
    nilo_options_set(options, "read-timeout", "5000");       /* no picture for 5 s: give up */
    if (argc > 2) nilo_options_set(options, "pin", argv[2]); /* a camera's own certificate, checked once */
    nilo_source* camera = NULL;
    int status = nilo_open(url, options, &camera);
    nilo_options_free(options);
    nilo_part part;
    for (int n = 0; status == NILO_OK && n < 10; ++n) {
        status = nilo_next(camera, &part);
        if (status == NILO_OK)
            printf("picture %llu: %zu bytes at %.3f\n", (unsigned long long)part.seq, part.size, part.time_ns / 1e9);
    }
    if (status != NILO_OK && status != NILO_FINISHED)
        fprintf(stderr, "%s: %s\n", nilo_status_name(status), nilo_reason(camera));
    nilo_close(camera);
    return status == NILO_OK || status == NILO_FINISHED ? 0 : 1;
}
