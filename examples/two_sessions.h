/*
 * What the pull-session examples share, so that each shows only how its event loop waits:
 * two pull sessions, session 1 on 127.0.0.1:PORT and session 2 on 127.0.0.1:PORT+1, each asking
 * its own device (127.0.0.2 on PORT, 127.0.0.3 on PORT+1) whether it is online, CHECKS times.
 * A device answers each check with one frame, so a session is done when it has CHECKS frames.
 *
 * Every example takes the same arguments and prints the same lines:
 *   NAME PORT [SECONDS]
 * It exits 0 once both sessions have their frames, 1 when SECONDS (default 5) passed first or a
 * receive failed, 2 when a session could not be opened or a check not sent.
 */
#ifndef NODRA_EXAMPLE_TWO_SESSIONS_H
#define NODRA_EXAMPLE_TWO_SESSIONS_H

#include <nodra/nodra.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SESSIONS 2
#define CHECKS 3

struct pull_session {
    const char *host_name; /* the program's name, for its output */
    int number;            /* 1 or 2 */
    nodra_session *session;
    unsigned frames;       /* taken so far */
    unsigned wakes;        /* times the loop woke for this session: a loop that sleeps while
                            * nothing waits wakes at most once a frame */
};

struct pull_host {
    const char *name;
    long port;
    long seconds;
    struct pull_session sessions[SESSIONS];
};

/* Reads PORT and SECONDS; 0, or 2 after printing the usage. */
int parse_arguments(struct pull_host *host, const char *name, int argc, char **argv);

/* Opens both pull sessions and sends each device its checks; 0, or 2 after printing why (then
 * nothing is left open). */
int open_sessions(struct pull_host *host);

/* Counts and prints one frame a session took. */
void take_frame(struct pull_session *session, const nodra_frame *frame);

/* Whether every session has the answers to all its checks. */
int all_answered(const struct pull_host *host);

/* Prints a failed receive once; returns the code, for the loop to end on. */
int report_receive_failure(const struct pull_session *session, int code);

/* Closes and frees both sessions, printing each one's counters; the exit status: 0 when every
 * check was answered, else 1. The host's loop must be done with the wait handles first. */
int close_sessions(struct pull_host *host);

#ifdef __cplusplus
}
#endif

#endif
