/*
 * A host on nodra's C interface. It opens a session on 127.0.0.1:PORT, asks the device on
 * 127.0.0.2 (the same port number) whether it is online, prints every frame that arrives with
 * its sender, and ends with the session's counters.
 *
 *   c_host PORT [SECONDS]
 *
 * Exits 0 once a frame has arrived, 1 when none came within SECONDS (default 5), 2 when the
 * session could not be opened or the online check not sent.
 *
 * Build it against an installed nodra:
 *   cc -std=c99 c_host.c $(pkg-config --cflags --libs nodra) -o c_host
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif

#include <nodra/nodra.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_10ms(void) { Sleep(10); }
#else
#include <time.h>
static void sleep_10ms(void) {
    struct timespec pause = {0, 10000000L};
    nanosleep(&pause, NULL);
}
#endif

#define HOST_IP 0x7F000001u /* 127.0.0.1 */
#define ADDR_HIGH 127       /* ORed into the top byte of every device address */
#define DEVICE 2u           /* so device 2 is 127.0.0.2 */

/* The host's own state, handed to every callback as its context. */
struct host {
    const char *name;
    unsigned frames; /* written by the worker only; read after nodra_close() */
};

/* Runs on the session's worker thread, one frame at a time. */
static void on_frame(void *context, const nodra_frame *frame) {
    struct host *host = context;
    const uint32_t ip = frame->source_ip;
    ++host->frames;
    printf("%s: frame 0x%04x from %u.%u.%u.%u:%u, %u payload bytes\n", host->name,
           (unsigned)frame->command, (unsigned)(ip >> 24), (unsigned)(ip >> 16 & 0xFF),
           (unsigned)(ip >> 8 & 0xFF), (unsigned)(ip & 0xFF), (unsigned)frame->source_port,
           (unsigned)frame->length);
}

int main(int argc, char **argv) {
    struct host host = {"c_host", 0};
    nodra_stats stats = {0};
    nodra_session *session;
    long port = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    long seconds = argc > 2 ? strtol(argv[2], NULL, 10) : 5;
    long waited;
    int result;

    if (port < 1 || port > 65535 || seconds < 1 || seconds > 600) {
        fprintf(stderr, "usage: c_host PORT [SECONDS]\n");
        return 2;
    }
    session = nodra_create();
    if (session == NULL) {
        fprintf(stderr, "c_host: out of memory\n");
        return 2;
    }
    nodra_set_callback(session, on_frame, &host);
    result = nodra_open(session, HOST_IP, (uint16_t)port, ADDR_HIGH);
    if (result != 0) {
        fprintf(stderr, "c_host: cannot open 127.0.0.1:%ld: %s (system code %d)\n", port,
                nodra_strerror(result), nodra_os_error(session));
        nodra_destroy(session);
        return 2;
    }
    printf("c_host: nodra %s, session on 127.0.0.1:%ld\n", nodra_version(), port);

    result = nodra_send_online_check(session, DEVICE);
    if (result < 0) {
        fprintf(stderr, "c_host: online check not sent: %s\n", nodra_strerror(result));
        nodra_destroy(session);
        return 2;
    }

    /* The counters may be read from any thread while the worker runs. */
    for (waited = 0; waited < seconds * 100 && stats.frames == 0; ++waited) {
        sleep_10ms();
        nodra_get_stats(session, &stats, sizeof stats);
    }

    /* The worker has ended when nodra_close() returns; the counters stay readable. */
    nodra_close(session);
    nodra_get_stats(session, &stats, sizeof stats);
    printf("c_host: %u frames delivered; counters: %lu datagrams, %lu frames, %lu rejected, "
           "%lu sent, %lu send failures\n",
           host.frames, (unsigned long)stats.datagrams, (unsigned long)stats.frames,
           (unsigned long)(stats.rejected_short + stats.rejected_length +
                           stats.rejected_delimiters + stats.rejected_checksum),
           (unsigned long)stats.sent, (unsigned long)stats.send_failures);
    nodra_destroy(session);
    return host.frames > 0 ? 0 : 1;
}
