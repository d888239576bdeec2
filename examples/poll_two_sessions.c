/*
 * A host with a poll() loop of its own over two pull sessions. It sleeps in poll() until either
 * session's descriptor is readable, then takes that session's frames with nodra_receive() on
 * its own thread; no thread of the library runs. The sessions, the devices they ask and the
 * output are those of two_sessions.h.
 *
 *   poll_two_sessions PORT [SECONDS]
 *
 * Build it against an installed nodra:
 *   cc -std=c99 poll_two_sessions.c two_sessions.c $(pkg-config --cflags --libs nodra) \
 *       -o poll_two_sessions
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include "two_sessions.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#define BATCH 32 /* the most one nodra_receive() takes */

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The descriptor is level-triggered: readable while datagrams wait. Receiving until a call
 * takes nothing empties the queue, so the next poll() sleeps until new datagrams arrive. */
static int take_waiting(struct pull_session *pull) {
    nodra_frame frames[BATCH];
    int taken;
    int i;
    ++pull->wakes;
    do {
        taken = nodra_receive(pull->session, frames, BATCH, 0);
        for (i = 0; i < taken; ++i) {
            take_frame(pull, &frames[i]);
        }
    } while (taken > 0);
    return taken < 0 ? report_receive_failure(pull, taken) : 0;
}

int main(int argc, char **argv) {
    struct pull_host host;
    struct pollfd waits[SESSIONS];
    long deadline;
    int failed = 0;
    int i;

    if (parse_arguments(&host, "poll_two_sessions", argc, argv) != 0 || open_sessions(&host) != 0) {
        return 2;
    }
    /* The descriptors stay the sessions': the host only waits on them, never reads or closes. */
    for (i = 0; i < SESSIONS; ++i) {
        waits[i].fd = (int)nodra_wait_handle(host.sessions[i].session);
        waits[i].events = POLLIN;
    }

    deadline = now_ms() + host.seconds * 1000;
    while (!failed && !all_answered(&host)) {
        const long left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        if (poll(waits, SESSIONS, (int)left) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("poll_two_sessions: poll");
            break;
        }
        /* POLLERR too: an ICMP error from an earlier send is consumed by the receive. */
        for (i = 0; i < SESSIONS && !failed; ++i) {
            if (waits[i].revents != 0) {
                failed = take_waiting(&host.sessions[i]) != 0;
            }
        }
    }
    return close_sessions(&host) != 0 || failed ? 1 : 0;
}
