/* The sessions and the output the pull-session examples share (two_sessions.h). */
#include "two_sessions.h"

#include <stdio.h>
#include <stdlib.h>

/* Opens the pull sessions on consecutive loopback ports, sends the online checks from each and
   tallies the frames that come back. A host calls parse_arguments() and open_sessions(), passes
   each received frame to take_frame() in its own loop until all_answered() holds, and ends with
   close_sessions(), which prints the counters and gives the exit status. The state they share is
   the caller's pull_host. */
#define HOST_IP 0x7F000001u /* 127.0.0.1 */
#define ADDR_HIGH 127       /* ORed into the top byte of every device address */
#define FIRST_DEVICE 2u     /* session 1 asks 127.0.0.2, session 2 asks 127.0.0.3 */

/* Sets only the name, port and seconds; the sessions stay uninitialised until open_sessions().
   Text that is no number reads as 0 and fails the same range check. */
int parse_arguments(struct pull_host *host, const char *name, int argc, char **argv) {
    host->name = name;
    host->port = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    host->seconds = argc > 2 ? strtol(argv[2], NULL, 10) : 5;
    /* Session 2 takes the port after PORT. */
    if (host->port < 1 || host->port > 65534 || host->seconds < 1 || host->seconds > 600) {
        fprintf(stderr, "usage: %s PORT [SECONDS]\n", name);
        return 2;
    }
    return 0;
}

/* Numbers count from 1: with PORT 5000, session 2 gets port 5001 and device 3, which is 127.0.0.3.
   On failure the session stays in pull->session for open_sessions() to release through
   close_sessions(). */
static int open_session(struct pull_host *host, struct pull_session *pull, int number) {
    const long port = host->port + number - 1;
    const uint32_t device = FIRST_DEVICE + (uint32_t)number - 1;
    int result;
    int check;

    pull->host_name = host->name;
    pull->number = number;
    pull->session = nodra_create();
    if (pull->session == NULL) {
        fprintf(stderr, "%s: out of memory\n", host->name);
        return 2;
    }
    /* A pull session has no worker thread: the frames are taken on the host's own thread. */
    result = nodra_open_pull(pull->session, HOST_IP, (uint16_t)port, ADDR_HIGH);
    if (result != 0) {
        fprintf(stderr, "%s: cannot open 127.0.0.1:%ld: %s (system code %d)\n", host->name, port,
                nodra_strerror(result), nodra_os_error(pull->session));
        return 2;
    }
    printf("%s: session %d on 127.0.0.1:%ld asks 127.0.0.%u\n", host->name, number, port,
           (unsigned)device);
    /* No answer is awaited here; the caller's loop receives them. all_answered() compares against
       the same CHECKS. */
    for (check = 0; check < CHECKS; ++check) {
        result = nodra_send_online_check(pull->session, device);
        if (result < 0) {
            fprintf(stderr, "%s: session %d: online check not sent: %s\n", host->name, number,
                    nodra_strerror(result));
            return 2;
        }
    }
    return 0;
}

int open_sessions(struct pull_host *host) {
    int i;
    printf("%s: nodra %s\n", host->name, nodra_version());
    /* Every pointer is cleared before the first open: if session 1 fails, close_sessions() still
       walks the whole array and must find NULL in the entries not yet created. */
    for (i = 0; i < SESSIONS; ++i) {
        host->sessions[i].session = NULL;
        host->sessions[i].frames = 0;
        host->sessions[i].wakes = 0;
    }
    for (i = 0; i < SESSIONS; ++i) {
        if (open_session(host, &host->sessions[i], i + 1) != 0) {
            close_sessions(host);
            return 2;
        }
    }
    /* Out now, not at exit, for whoever waits to see the sessions open. */
    fflush(stdout);
    return 0;
}

/* The top byte of the address is printed first: 0x7F000002 gives 127.0.0.2. A frame counts
   whatever its command. */
void take_frame(struct pull_session *session, const nodra_frame *frame) {
    const uint32_t ip = frame->source_ip;
    ++session->frames;
    printf("%s: session %d: frame 0x%04x from %u.%u.%u.%u:%u, %u payload bytes\n",
           session->host_name, session->number, (unsigned)frame->command, (unsigned)(ip >> 24),
           (unsigned)(ip >> 16 & 0xFF), (unsigned)(ip >> 8 & 0xFF), (unsigned)(ip & 0xFF),
           (unsigned)frame->source_port, (unsigned)frame->length);
}

/* Each session must reach CHECKS by itself; extra frames on one don't make up for another. */
int all_answered(const struct pull_host *host) {
    int i;
    for (i = 0; i < SESSIONS; ++i) {
        if (host->sessions[i].frames < CHECKS) {
            return 0;
        }
    }
    return 1;
}

/* Hands the code back unchanged so a caller can report and return in one expression. The session
   must still exist, since the system code is read from it. */
int report_receive_failure(const struct pull_session *session, int code) {
    fprintf(stderr, "%s: session %d: receive failed: %s (system code %d)\n", session->host_name,
            session->number, nodra_strerror(code), nodra_os_error(session->session));
    return code;
}

/* Also works on a partly opened host, and a second call skips the sessions already set to NULL. */
int close_sessions(struct pull_host *host) {
    nodra_stats stats;
    int i;
    for (i = 0; i < SESSIONS; ++i) {
        struct pull_session *pull = &host->sessions[i];
        if (pull->session == NULL) {
            continue;
        }
        /* The counters keep the closed session's final counts until it is destroyed. */
        nodra_close(pull->session);
        if (nodra_get_stats(pull->session, &stats, sizeof stats) > 0) {
            printf("%s: session %d: %u frames taken in %u wakes; counters: %lu datagrams, "
                   "%lu frames, %lu rejected, %lu sent, %lu send failures\n",
                   host->name, pull->number, pull->frames, pull->wakes,
                   (unsigned long)stats.datagrams, (unsigned long)stats.frames,
                   (unsigned long)(stats.rejected_short + stats.rejected_length +
                                   stats.rejected_delimiters + stats.rejected_checksum),
                   (unsigned long)stats.sent, (unsigned long)stats.send_failures);
        }
        nodra_destroy(pull->session);
        pull->session = NULL;
    }
    /* The frame tallies live in pull_host, so they can still be read after the sessions are
       destroyed. */
    return all_answered(host) ? 0 : 1;
}
