/*
 * A C99 host of the C interface, built the way an outside project builds one: the installed
 * header <nodra/nodra.h> and the installed shared library, nothing else of nodra. It plays two
 * devices itself with plain POSIX sockets (127.0.0.2 on the session's port, 127.0.0.3 on a port
 * of its own), so it checks the library's bytes on the wire rather than sharing its code.
 *
 *   package-c-host
 *
 * The session on 127.0.0.1 must be refused a second time on its port (NODRA_EADDRINUSE), send an
 * online check and a frame of its own command to the first device, and hand every frame both
 * devices send to the callback with the host's context and the sender's address and port; the
 * counters must match what was sent and rejected. Exits 0 when all of that held, 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <nodra/nodra.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define HOST_IP 0x7F000001u    /* 127.0.0.1 */
#define DEVICE_IP 0x7F000002u  /* 127.0.0.2 */
#define DEVICE2_IP 0x7F000003u /* 127.0.0.3 */
#define ADDR_HIGH 0x7F
#define DEVICE 0x000002u       /* 127.0.0.2 once the high byte is ORed in */
#define CMD_SAMPLE 0x0100
#define SAMPLES 50

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

/* One device: a UDP socket bound to ip and a port (0: any). */
typedef struct device {
    int fd;
    uint16_t port;
} device;

static struct sockaddr_in address_of(uint32_t ip, uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

static int device_open(device *d, uint32_t ip, uint16_t port) {
    struct sockaddr_in address = address_of(ip, port);
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    d->fd = socket(AF_INET, SOCK_DGRAM, 0);
    d->port = 0;
    if (d->fd < 0 || bind(d->fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        getsockname(d->fd, (struct sockaddr *)&bound, &length) != 0) {
        return 0;
    }
    d->port = ntohs(bound.sin_port);
    return 1;
}

static void device_close(device *d) {
    if (d->fd >= 0) {
        close(d->fd);
    }
}

static int device_send(const device *d, uint16_t host_port, const uint8_t *bytes, size_t length) {
    struct sockaddr_in host = address_of(HOST_IP, host_port);
    return sendto(d->fd, bytes, length, 0, (struct sockaddr *)&host, sizeof host) == (ssize_t)length;
}

/* The next datagram within 2 s; its length, or -1. */
static long device_receive(const device *d, uint8_t *buffer, size_t size, struct sockaddr_in *from) {
    struct pollfd watched;
    socklen_t length = sizeof *from;
    watched.fd = d->fd;
    watched.events = POLLIN;
    watched.revents = 0;
    if (poll(&watched, 1, 2000) != 1) {
        return -1;
    }
    return (long)recvfrom(d->fd, buffer, size, 0, (struct sockaddr *)from, &length);
}

/* 0x11, command, length, payload, checksum, 0x03: the bytes from the command through the
 * checksum sum to 0x32 modulo 256. Returns the frame's length. */
static size_t make_frame(uint8_t *out, uint16_t command, const uint8_t *payload, size_t length) {
    size_t i;
    unsigned sum = 0;
    out[0] = 0x11;
    out[1] = (uint8_t)(command >> 8);
    out[2] = (uint8_t)command;
    out[3] = (uint8_t)(length >> 8);
    out[4] = (uint8_t)length;
    if (length > 0) {
        memcpy(out + 5, payload, length);
    }
    for (i = 1; i < length + 5; ++i) {
        sum += out[i];
    }
    out[length + 5] = (uint8_t)(0x32 - sum);
    out[length + 6] = 0x03;
    return length + 7;
}

/* What the callback saw: read by main only after nodra_close(), which has joined the worker. */
typedef struct tally {
    const void *self;
    uint16_t device_port, device2_port;
    int samples[SAMPLES];
    int from_device2;
    int wrong;
} tally;

static void on_frame(void *context, const nodra_frame *frame) {
    tally *t = (tally *)context;
    if (t == NULL || t->self != t || frame->local_ip != HOST_IP) {
        if (t != NULL) {
            ++t->wrong;
        }
        return;
    }
    if (frame->command == CMD_SAMPLE && frame->length == 1 && frame->source_ip == DEVICE_IP &&
        frame->source_port == t->device_port && frame->payload[0] < SAMPLES) {
        ++t->samples[frame->payload[0]];
    } else if (frame->command == 0x0200 && frame->length == 0 && frame->source_ip == DEVICE2_IP &&
               frame->source_port == t->device2_port) {
        ++t->from_device2;
    } else {
        ++t->wrong;
    }
}

/* Opens the session on 127.0.0.1 at the port of a new device on 127.0.0.2. */
static int open_pair(nodra_session *s, device *d) {
    int attempt;
    for (attempt = 0; attempt < 10; ++attempt) {
        if (device_open(d, DEVICE_IP, 0) && nodra_open(s, HOST_IP, d->port, ADDR_HIGH) == 0) {
            return 1;
        }
        device_close(d);
    }
    return 0;
}

static void pause_ms(long ms) {
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = ms * 1000000L;
    nanosleep(&pause, NULL);
}

/* The host's two sends, as the first device gets them. */
static void check_sends(nodra_session *s, const device *d) {
    static const uint8_t online_check[] = {0x11, 0x00, 0x02, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02, 0xAB, 0x03};
    static const uint8_t any_command[] = {0x11, 0xBE, 0xEF, 0x00, 0x03, 0x01, 0x02, 0x03, 0x7C, 0x03};
    static const uint8_t payload[] = {0x01, 0x02, 0x03};
    const uint8_t *expected[2];
    size_t sizes[2];
    uint8_t got[64];
    struct sockaddr_in from;
    int i;
    expected[0] = online_check;
    sizes[0] = sizeof online_check;
    expected[1] = any_command;
    sizes[1] = sizeof any_command;
    check(nodra_send_online_check(s, DEVICE) == 11, "nodra_send_online_check returns 11");
    check(nodra_send_frame(s, DEVICE, 0xBEEF, payload, 3) == 10, "nodra_send_frame returns 10");
    for (i = 0; i < 2; ++i) {
        const long length = device_receive(d, got, sizeof got, &from);
        check(length == (long)sizes[i] && memcmp(got, expected[i], sizes[i]) == 0,
              "the device gets the frame's exact bytes");
        check(ntohl(from.sin_addr.s_addr) == HOST_IP && ntohs(from.sin_port) == d->port,
              "the frame comes from the session's address and port");
    }
}

int main(void) {
    tally t;
    device first, second;
    nodra_session *s = nodra_create();
    nodra_session *rival = nodra_create();
    nodra_stats stats;
    uint8_t frame[16];
    size_t length;
    int i, waited;

    memset(&t, 0, sizeof t);
    t.self = &t;
    check(strcmp(nodra_version(), "1.3.0") == 0, "nodra_version is 1.3.0");
    if (s == NULL || rival == NULL || nodra_set_callback(s, on_frame, &t) != 0 || !open_pair(s, &first) ||
        !device_open(&second, DEVICE2_IP, 0)) {
        printf("package-c-host: FAIL - could not open the session and its devices on loopback\n");
        return 1;
    }
    t.device_port = first.port;
    t.device2_port = second.port;

    /* The port is this session's now. */
    check(nodra_open(rival, HOST_IP, first.port, ADDR_HIGH) == NODRA_EADDRINUSE,
          "a second session on the port gets NODRA_EADDRINUSE");
    check(nodra_os_error(rival) == EADDRINUSE, "nodra_os_error gives EADDRINUSE");
    check(nodra_strerror(NODRA_EADDRINUSE) != NULL, "nodra_strerror names the code");
    nodra_destroy(rival);

    check_sends(s, &first);

    /* Frames from both devices, a wrong checksum and a datagram too short to be a frame. */
    for (i = 0; i < SAMPLES; ++i) {
        const uint8_t number = (uint8_t)i;
        length = make_frame(frame, CMD_SAMPLE, &number, 1);
        check(device_send(&first, first.port, frame, length), "the device sends");
    }
    length = make_frame(frame, 0x0200, NULL, 0);
    check(device_send(&second, first.port, frame, length), "the second device sends");
    frame[length - 2] ^= 1;
    check(device_send(&second, first.port, frame, length), "the second device sends");
    check(device_send(&second, first.port, frame, 3), "the second device sends");

    /* The counters say when the worker has taken everything. */
    for (waited = 0; waited < 2000; ++waited) {
        if (nodra_get_stats(s, &stats, sizeof stats) == (int)sizeof stats &&
            stats.datagrams >= SAMPLES + 3) {
            break;
        }
        pause_ms(1);
    }
    nodra_close(s); /* joins the worker: the tally is ours from here on */
    check(nodra_send_online_check(s, DEVICE) == NODRA_ENOTOPEN, "sends after the close: NODRA_ENOTOPEN");
    check(nodra_get_stats(s, &stats, sizeof stats) == (int)sizeof stats, "nodra_get_stats fills it all");
    check(stats.datagrams == SAMPLES + 3 && stats.frames == SAMPLES + 1, "datagrams and frames counted");
    check(stats.rejected_checksum == 1 && stats.rejected_short == 1, "rejections counted");
    check(stats.rejected_length == 0 && stats.rejected_delimiters == 0 && stats.oversized == 0 &&
              stats.empty == 0 && stats.frames_undelivered == 0,
          "nothing else counted");
    check(stats.sent == 2 && stats.send_failures == 0, "sends counted");
    for (i = 0; i < SAMPLES; ++i) {
        check(t.samples[i] == 1, "every frame of the first device arrived once, with its sender");
    }
    check(t.from_device2 == 1, "the second device's frame arrived with its sender");
    check(t.wrong == 0, "no frame with a wrong context, address or content");

    nodra_destroy(s);
    device_close(&first);
    device_close(&second);
    printf("package-c-host: %s - %llu datagrams, %llu frames, %llu rejected, %llu sent; %d failed checks\n",
           failures == 0 ? "PASS" : "FAIL", (unsigned long long)stats.datagrams,
           (unsigned long long)stats.frames,
           (unsigned long long)(stats.rejected_checksum + stats.rejected_short),
           (unsigned long long)stats.sent, failures);
    return failures == 0 ? 0 : 1;
}
