/*
 * A Windows host that waits in WaitForMultipleObjects on two pull sessions' event handles and a
 * stop event of its own. A session's event is signalled while datagrams wait for it. The stop
 * event is set by Ctrl-C (the console control handler runs on a thread of its own) and by the
 * host itself once every check is answered; either way it ends the loop, and the sessions are
 * closed on the thread that waited on them. The sessions, the devices they ask and the output are
 * those of two_sessions.h.
 *
 *   windows_wait PORT [SECONDS]
 *
 * Build it against an installed nodra with mingw-w64 (with MSVC, link nodra.lib instead):
 *   x86_64-w64-mingw32-gcc -std=c99 windows_wait.c two_sessions.c -I<prefix>/include \
 *       -L<prefix>/lib -lnodra -o windows_wait.exe
 */
#include "two_sessions.h"

#include <stdio.h>
#include <windows.h>

#define BATCH 32 /* the most one nodra_receive() takes */

static HANDLE stop_event;
static volatile LONG interrupted; /* set by the console control handler's thread */

static BOOL WINAPI on_console_control(DWORD type) {
    (void)type;
    InterlockedExchange(&interrupted, 1);
    SetEvent(stop_event);
    return TRUE; /* handled: the loop ends and closes the sessions */
}

/* One batch per wake: a receive that leaves datagrams behind leaves the event signalled, so the
 * next wait returns at once for the rest, and the other session gets its turn in between. */
static int take_batch(struct pull_session *pull) {
    nodra_frame frames[BATCH];
    const int taken = nodra_receive(pull->session, frames, BATCH, 0);
    int i;
    ++pull->wakes;
    for (i = 0; i < taken; ++i) {
        take_frame(pull, &frames[i]);
    }
    return taken < 0 ? report_receive_failure(pull, taken) : 0;
}

/* Waits until the stop event is set or the time is up, serving the sessions in between. */
static int serve(struct pull_host *host, const HANDLE waits[1 + SESSIONS]) {
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)host->seconds * 1000;
    int i;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        /* The stop event first: with several signalled the lowest index is reported. */
        const DWORD woken = now < deadline
                                ? WaitForMultipleObjects(1 + SESSIONS, waits, FALSE,
                                                         (DWORD)(deadline - now))
                                : WAIT_TIMEOUT;
        if (woken == WAIT_OBJECT_0 || woken == WAIT_TIMEOUT) {
            return 0;
        }
        if (woken == WAIT_FAILED) {
            fprintf(stderr, "%s: wait failed: system code %lu\n", host->name, GetLastError());
            return 1;
        }
        /* The wait names only the first signalled handle: serve every session whose event is
         * set, so that a busy session 1 cannot starve session 2. */
        for (i = 0; i < SESSIONS; ++i) {
            if (WaitForSingleObject(waits[1 + i], 0) == WAIT_OBJECT_0 &&
                take_batch(&host->sessions[i]) != 0) {
                return 1;
            }
        }
        if (all_answered(host)) {
            SetEvent(stop_event);
        }
    }
}

int main(int argc, char **argv) {
    struct pull_host host;
    HANDLE waits[1 + SESSIONS];
    int status = 2;
    int i;

    if (parse_arguments(&host, "windows_wait", argc, argv) != 0) {
        return 2;
    }
    stop_event = CreateEventA(NULL, TRUE, FALSE, NULL); /* manual reset: stays set */
    if (stop_event == NULL) {
        fprintf(stderr, "windows_wait: no event: system code %lu\n", GetLastError());
        return 2;
    }
    /* Before the sessions open: a Ctrl-C from then on ends the loop, not the process. */
    SetConsoleCtrlHandler(on_console_control, TRUE);

    if (open_sessions(&host) == 0) {
        /* The handles stay the sessions': the host only waits on them, never resets or closes. */
        waits[0] = stop_event;
        for (i = 0; i < SESSIONS; ++i) {
            waits[1 + i] = (HANDLE)nodra_wait_handle(host.sessions[i].session);
        }
        status = serve(&host, waits);
        if (interrupted) {
            printf("windows_wait: Ctrl-C: closing the sessions\n");
        }
        status = close_sessions(&host) != 0 || status != 0 ? 1 : 0;
    }
    SetConsoleCtrlHandler(on_console_control, FALSE);
    CloseHandle(stop_event);
    return status;
}
