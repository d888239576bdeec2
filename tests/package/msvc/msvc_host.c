/*
 * A host built the way an MSVC user builds one, without MSVC: clang for the MSVC target, no C
 * runtime (its own entry point; only kernel32 and nodra are called), linked by lld-link against
 * the zip's nodra.lib. It proves that the import library and the C interface are enough.
 *
 *   msvc-host PORT
 *
 * Opens a session on 127.0.0.1:PORT with the address high byte 0x7F, sends an online check and a
 * registration acknowledgement (value 0x11223344, code 0x01) to device 0x000002, that is
 * 127.0.0.2, and waits up to ten seconds for the device's answer to the online check: command
 * 0x0101 with the payload 0a 00 01 02 from 127.0.0.2:PORT. (The device checks both messages.)
 * Exits 0 when the answer arrived intact and the session's counters agree, 1 otherwise, 2 on a
 * bad command line.
 */
#include <nodra/nodra.h>

/* The few kernel32 functions used, declared here: there is no Windows SDK on this machine. */
typedef void *HANDLE;
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) const char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define HOST_IP 0x7F000001u   /* 127.0.0.1 */
#define DEVICE_IP 0x7F000002u /* 127.0.0.2 */
#define ADDR_HIGH 0x7F
#define DEVICE 0x000002u      /* 127.0.0.2 once the high byte is ORed in */
#define ANSWER_COMMAND 0x0101
#define ANSWERS 1

static const uint8_t answer_payload[] = {0x0A, 0x00, 0x01, 0x02};

typedef struct answers {
    uint16_t port;
    volatile long intact;
    volatile long wrong;
} answers;

/* ---- output without a C runtime ---- */

static void write_text(const char *text) {
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void write_number(long value) {
    char digits[24];
    char *at = digits + sizeof digits - 1;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    *at = '\0';
    do {
        *--at = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--at = '-';
    }
    write_text(at);
}

/* The last word of the command line as a port, 0 when it is not one. */
static uint16_t port_argument(const char *line) {
    const char *word = line;
    unsigned long port = 0;
    for (const char *at = line; *at != '\0'; ++at) {
        if (*at == ' ' || *at == '\t') {
            word = at + 1;
        }
    }
    for (; *word >= '0' && *word <= '9'; ++word) {
        port = port * 10 + (unsigned long)(*word - '0');
        if (port > 65535) {
            return 0;
        }
    }
    return *word == '\0' ? (uint16_t)port : 0;
}

/* ---- the session ---- */

static int is_answer(const nodra_frame *frame, uint16_t port) {
    if (frame->command != ANSWER_COMMAND || frame->length != sizeof answer_payload ||
        frame->local_ip != HOST_IP || frame->source_ip != DEVICE_IP || frame->source_port != port) {
        return 0;
    }
    for (uint32_t i = 0; i < frame->length; ++i) {
        if (frame->payload[i] != answer_payload[i]) {
            return 0;
        }
    }
    return 1;
}

static void on_frame(void *context, const nodra_frame *frame) {
    answers *seen = (answers *)context;
    __atomic_fetch_add(is_answer(frame, seen->port) ? &seen->intact : &seen->wrong, 1,
                       __ATOMIC_SEQ_CST);
}

static long loaded(volatile long *counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); }

static void report(const char *what, long value) {
    write_text(what);
    write_number(value);
}

static int exchange(nodra_session *session, uint16_t port) {
    answers seen = {port, 0, 0};
    nodra_stats stats;
    nodra_set_callback(session, on_frame, &seen);
    const int opened = nodra_open(session, HOST_IP, port, ADDR_HIGH);
    if (opened != 0) {
        report("msvc-host: nodra_open failed: ", opened);
        write_text(" ");
        write_text(nodra_strerror(opened));
        write_text("\n");
        return 1;
    }
    const int check = nodra_send_online_check(session, DEVICE);
    const int ack = nodra_send_reg_ack(session, DEVICE, 0x11223344u, 0x01);
    for (int round = 0; round < 1000 && loaded(&seen.intact) + loaded(&seen.wrong) < ANSWERS; ++round) {
        Sleep(10);
    }
    nodra_close(session);
    const int filled = nodra_get_stats(session, &stats, sizeof stats);
    write_text("msvc-host: nodra ");
    write_text(nodra_version());
    report(", online check ", check);
    report(", registration ack ", ack);
    report(", answers intact ", loaded(&seen.intact));
    report(" of ", ANSWERS);
    report(", wrong ", loaded(&seen.wrong));
    report(", counted frames ", filled == (int)sizeof stats ? (long)stats.frames : -1);
    report(" sent ", filled == (int)sizeof stats ? (long)stats.sent : -1);
    write_text("\n");
    return check == 11 && ack == 16 && loaded(&seen.intact) == ANSWERS && loaded(&seen.wrong) == 0 &&
                   filled == (int)sizeof stats && stats.frames == ANSWERS && stats.sent == 2
               ? 0
               : 1;
}

void host_main(void) {
    const uint16_t port = port_argument(GetCommandLineA());
    if (port == 0) {
        write_text("usage: msvc-host PORT\n");
        ExitProcess(2);
    }
    nodra_session *session = nodra_create();
    if (session == 0) {
        write_text("msvc-host: nodra_create failed\n");
        ExitProcess(1);
    }
    const int status = exchange(session, port);
    nodra_destroy(session);
    ExitProcess((unsigned int)status);
}
