/*
 * A host on a libuv loop. A uv_poll_t watches each pull session's descriptor; when one is
 * readable, nodra_dispatch() hands that session's frames to its batch callback, on the loop's
 * thread, once per receive batch. A uv_timer_t ends the run after SECONDS. The sessions, the
 * devices they ask and the output are those of two_sessions.h.
 *
 *   libuv_host PORT [SECONDS]
 *
 * Build it against an installed nodra:
 *   cc -std=c99 libuv_host.c two_sessions.c $(pkg-config --cflags --libs nodra libuv) \
 *       -o libuv_host
 */
#define _POSIX_C_SOURCE 200809L /* what <uv.h> needs of the system headers under -std=c99 */

#include "two_sessions.h"

#include <stdio.h>
#include <uv.h>

#define BATCH 32 /* the most one nodra_dispatch() takes */

struct loop_host {
    struct pull_host host;
    uv_poll_t polls[SESSIONS];
    int watched; /* polls initialised */
    uv_timer_t deadline;
    int failed;
};

/* Once per receive batch, on the thread that called nodra_dispatch(): the loop's. */
static void on_batch(void *context, const nodra_frame *frames, size_t count) {
    struct pull_session *pull = context;
    size_t i;
    for (i = 0; i < count; ++i) {
        take_frame(pull, &frames[i]);
    }
}

/* Closing the handles lets uv_run() return; they go before the sessions, whose descriptors the
 * polls watch. */
static void stop_loop(struct loop_host *loop_host) {
    int i;
    if (uv_is_closing((uv_handle_t *)&loop_host->deadline)) {
        return;
    }
    for (i = 0; i < loop_host->watched; ++i) {
        uv_close((uv_handle_t *)&loop_host->polls[i], NULL);
    }
    uv_close((uv_handle_t *)&loop_host->deadline, NULL);
}

static void on_readable(uv_poll_t *poll, int status, int events) {
    struct loop_host *loop_host = poll->loop->data;
    struct pull_session *pull = poll->data;
    int delivered = 0;
    (void)events;
    ++pull->wakes;
    if (status < 0) {
        fprintf(stderr, "%s: session %d: %s\n", pull->host_name, pull->number, uv_strerror(status));
        loop_host->failed = 1;
        stop_loop(loop_host);
        return;
    }
    /* The descriptor is level-triggered: dispatch until nothing is left, or libuv calls again
     * at once. */
    do {
        delivered = nodra_dispatch(pull->session, BATCH, 0);
    } while (delivered > 0);
    if (delivered < 0) {
        report_receive_failure(pull, delivered);
        loop_host->failed = 1;
    }
    if (loop_host->failed || all_answered(&loop_host->host)) {
        stop_loop(loop_host);
    }
}

static void on_deadline(uv_timer_t *timer) { stop_loop(timer->loop->data); }

static int watch_session(uv_loop_t *loop, struct loop_host *loop_host, struct pull_session *pull) {
    uv_poll_t *poll = &loop_host->polls[loop_host->watched];
    int result;
    nodra_set_batch_callback(pull->session, on_batch, pull);
    /* The descriptor stays the session's: the loop only waits on it, never reads or closes. */
    result = uv_poll_init(loop, poll, (int)nodra_wait_handle(pull->session));
    if (result == 0) {
        ++loop_host->watched;
        poll->data = pull;
        result = uv_poll_start(poll, UV_READABLE, on_readable);
    }
    if (result != 0) {
        fprintf(stderr, "%s: session %d: cannot watch it: %s\n", pull->host_name, pull->number,
                uv_strerror(result));
    }
    return result;
}

int main(int argc, char **argv) {
    struct loop_host loop_host;
    uv_loop_t *loop = uv_default_loop();
    int status;
    int i;

    if (parse_arguments(&loop_host.host, "libuv_host", argc, argv) != 0 ||
        open_sessions(&loop_host.host) != 0) {
        return 2;
    }
    loop_host.watched = 0;
    loop_host.failed = 0;
    loop->data = &loop_host;
    uv_timer_init(loop, &loop_host.deadline);
    for (i = 0; i < SESSIONS && !loop_host.failed; ++i) {
        loop_host.failed = watch_session(loop, &loop_host, &loop_host.host.sessions[i]) != 0;
    }
    if (loop_host.failed) {
        stop_loop(&loop_host);
    } else {
        uv_timer_start(&loop_host.deadline, on_deadline, (uint64_t)loop_host.host.seconds * 1000, 0);
    }
    uv_run(loop, UV_RUN_DEFAULT); /* until stop_loop() has closed every handle */
    uv_loop_close(loop);

    status = close_sessions(&loop_host.host);
    return loop_host.failed ? 1 : status;
}
