/*
 * nodra: UDP/IPv4 frame sessions with field devices. The C interface.
 *
 * A session is opened on one of the host's own IPv4 addresses and a UDP port. Every well-formed
 * frame that arrives there goes to the host's callback, with the sender's address and the host's
 * context: on the session's worker thread, or for a pull session on the host's thread that takes
 * it (nodra_receive, nodra_dispatch); the host sends frames to devices on the session's
 * port number, or to any address and port. All addresses and ports are in host byte order:
 * a.b.c.d is a << 24 | b << 16 | c << 8 | d.
 *
 * Functions that can fail return a negative NODRA_E* code, the same on every platform;
 * nodra_strerror() names it and nodra_os_error() gives the system's code behind it.
 */
#ifndef NODRA_H
#define NODRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(NODRA_BUILDING)
#    define NODRA_API __declspec(dllexport)
#  elif defined(NODRA_STATIC)
#    define NODRA_API
#  else
#    define NODRA_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define NODRA_API __attribute__((visibility("default")))
#else
#  define NODRA_API
#endif

/* The C functions use the platform's C calling convention (cdecl on 32-bit Windows). */
#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define NODRA_EINVAL (-1)         /* null session, address 0, port 0, payload too long or null */
#define NODRA_ENOTOPEN (-2)       /* the session is not open */
#define NODRA_EADDRINUSE (-3)     /* the address and port are taken */
#define NODRA_EADDRNOTAVAIL (-4)  /* not an address of this machine (also broadcast addresses:
                                   * 255.255.255.255 and that of any interface, such as
                                   * 127.255.255.255; and multicast addresses, 224.0.0.0 to
                                   * 239.255.255.255) */
#define NODRA_EACCES (-5)         /* the system refused the port or address */
#define NODRA_ENOMEM (-6)         /* out of memory */
#define NODRA_ETHREAD (-7)        /* the receive worker could not be started */
#define NODRA_ESEND (-8)          /* the system did not send the datagram */
#define NODRA_EINCALLBACK (-9)    /* not allowed from inside the session's own callback */
#define NODRA_EOS (-10)           /* any other failure of the system; see nodra_os_error() */
#define NODRA_EBUSY (-11)         /* another thread is receiving on the session */
#define NODRA_EMODE (-12)         /* not for this kind of session (worker or pull) */

/* X(name, message) for every code NODRA_<name> above, from -1 down: the one list of the codes and
 * the texts nodra_strerror() gives them, for hosts and bindings to expand as they need. */
#define NODRA_ERROR_LIST(X)                                                                    \
    X(EINVAL, "invalid argument")                                                              \
    X(ENOTOPEN, "the session is not open")                                                     \
    X(EADDRINUSE, "the address and port are already in use")                                  \
    X(EADDRNOTAVAIL, "not an address of this machine")                                         \
    X(EACCES, "permission denied for this address or port")                                    \
    X(ENOMEM, "out of memory")                                                                 \
    X(ETHREAD, "the receive worker could not be started")                                      \
    X(ESEND, "the system did not send the datagram")                                           \
    X(EINCALLBACK, "not allowed from inside the session's own callback")                       \
    X(EOS, "the system reported a failure")                                                    \
    X(EBUSY, "another thread is receiving on the session")                                     \
    X(EMODE, "not available on this kind of session")

typedef struct nodra_session nodra_session; /* opaque */

/* One accepted frame, as the callback sees it. */
typedef struct nodra_frame {
    uint16_t command;
    const uint8_t *payload; /* valid until the callback returns; from nodra_receive(), until the
                             * next receive or dispatch on the session or its close */
    uint32_t length;
    uint32_t local_ip;      /* the session's own address */
    uint32_t source_ip;     /* the sender's address */
    uint16_t source_port;   /* the sender's port */
} nodra_frame;              /* keeps this size: hosts hold arrays of it for nodra_receive() and
                             * index the batch callback's; more about a frame comes in a new type */

/* Called on the session's worker thread, or in nodra_dispatch() on the thread that calls it, one
 * frame at a time, with the context given to nodra_set_callback(). The next datagram is not taken
 * until it returns. */
typedef void (*nodra_frame_fn)(void *context, const nodra_frame *frame);

/* Called once per receive batch with the frames accepted in it, in arrival order (count >= 1);
 * the payloads are valid until it returns. Installed by nodra_set_batch_callback(). */
typedef void (*nodra_batch_fn)(void *context, const nodra_frame *frames, size_t count);

/* Counters since the last nodra_open(). Every datagram taken from the socket counts once in
 * datagrams and once in exactly one of frames, rejected_*, oversized, empty and
 * undelivered_at_stop. X(field, meaning) for every field of nodra_stats, in the struct's order:
 * the one list of the counters, their names and what each counts, for hosts, tools and bindings
 * to expand as they need. */
#define NODRA_COUNTER_LIST(X)                                                                  \
    X(datagrams, "taken from the socket")                                                      \
    X(frames, "accepted as frames")                                                            \
    X(frames_undelivered, "of frames: found no callback, or came after a close")               \
    X(rejected_short, "shorter than a frame")                                                  \
    X(rejected_length, "length field does not match the datagram")                             \
    X(rejected_delimiters, "wrong start or end byte")                                          \
    X(rejected_checksum, "checksum does not match")                                            \
    X(oversized, "over the 4,096-byte receive limit: dropped whole")                           \
    X(empty, "zero bytes")                                                                     \
    X(queue_overflows, "dropped by the system: the receive queue was full")                    \
    X(sent, "datagrams sent")                                                                  \
    X(send_failures, "datagrams the system did not send")                                      \
    X(undelivered_at_stop, "taken in the batch during which the session stopped: not delivered")

#define NODRA_STATS_FIELD_(field, meaning) uint64_t field;
typedef struct nodra_stats {
    NODRA_COUNTER_LIST(NODRA_STATS_FIELD_)
} nodra_stats; /* may gain fields at the end in a later minor version */
#undef NODRA_STATS_FIELD_

/* The library's version, "1.3.0". */
NODRA_API const char *nodra_version(void);

/* A new session, not open; NULL when out of memory. */
NODRA_API nodra_session *nodra_create(void);

/* Closes the session if open and frees it. NULL is ignored. On a host thread it returns when no
 * worker of the library that it ended runs any more. From inside any session's callback it
 * returns at once, and each session it ended releases itself when its callback returns. No other
 * call on the same session may overlap it or follow it. */
NODRA_API void nodra_destroy(nodra_session *s);

/* Opens the session on local_ip:local_port; addr_high is ORed into the top byte of every device
 * address sent to. An open session is closed first (as by nodra_close(), which on a host thread
 * also waits for a receive on another thread to let go of the old socket); any failure leaves no
 * session. Address 0 and port 0 give NODRA_EINVAL; broadcast addresses (255.255.255.255 and that
 * of any interface, as 127.255.255.255) and multicast addresses NODRA_EADDRNOTAVAIL.
 * Returns 0 or NODRA_EINVAL, NODRA_EADDRINUSE, NODRA_EADDRNOTAVAIL, NODRA_EACCES, NODRA_ENOMEM,
 * NODRA_ETHREAD, NODRA_EOS; NODRA_EINCALLBACK from inside the session's own callback. */
NODRA_API int nodra_open(nodra_session *s, uint32_t local_ip, uint16_t local_port,
                         uint8_t addr_high);

/* Closes the session. On a host thread it returns when no callback of the session runs, its
 * worker has ended (or a receive on another thread has let go of it) and its socket is closed.
 * From inside any session's callback it only tells the session to stop and returns at once: no
 * callback of it starts after that (one already running, or being started on its receiving
 * thread at that very moment, may still run); its socket closes, freeing the port, as soon as
 * its worker has ended, and the next call on it from a host thread (or its destroy) waits for the worker.
 * A session that is not open is left as it is. */
NODRA_API void nodra_close(nodra_session *s);

/* Installs fn with context (fn NULL stops delivery). Kept across nodra_close() and nodra_open().
 * Returns when no call of the previous callback is still running, so the host may free the old
 * context then; from inside any session's callback it returns at once and applies from the
 * next frame. Returns 0 or NODRA_EINVAL. */
NODRA_API int nodra_set_callback(nodra_session *s, nodra_frame_fn fn, void *context);

/* Installs fn with context as nodra_set_callback() does, with the same waits; fn is called once
 * per receive batch instead of once per frame. Installing either kind replaces the other.
 * Returns 0 or NODRA_EINVAL. */
NODRA_API int nodra_set_batch_callback(nodra_session *s, nodra_batch_fn fn, void *context);

/* Run modes. nodra_open() starts a worker thread that pushes frames to the callback. A pull
 * session, opened by nodra_open_pull(), has no worker: the host takes the frames on its own
 * thread with nodra_receive() or nodra_dispatch(), and waits for them in its own event loop on
 * nodra_wait_handle(). Sends, counters, callbacks and close work the same in both modes. */

/* Opens a pull session; the same arguments and errors as nodra_open() (never NODRA_ETHREAD). */
NODRA_API int nodra_open_pull(nodra_session *s, uint32_t local_ip, uint16_t local_port,
                              uint8_t addr_high);

/* Takes the datagrams queued on a pull session (at most 32 and at most max per call), checks
 * and counts each as the worker does, and stores the accepted frames in frames[], in arrival
 * order. timeout_ms 0 does not wait, -1 waits until a datagram arrives or the session is closed;
 * a timeout is a deadline, which signals do not extend.
 * The payloads are valid until the next nodra_receive() or nodra_dispatch() on the session or
 * its close. Returns the frames stored (0 when the time passed or every datagram taken was
 * rejected) or NODRA_EINVAL, NODRA_ENOTOPEN (also when a close on another thread ended the
 * wait), NODRA_EBUSY (another thread is receiving), NODRA_EMODE (a worker session). */
NODRA_API int nodra_receive(nodra_session *s, nodra_frame *frames, size_t max, int timeout_ms);

/* As nodra_receive(), but hands the accepted frames to the installed callback (single or batch)
 * on the calling thread. Inside that callback the rules of a callback on a worker hold, for every
 * session: nothing called there waits for another callback. Returns the frames delivered to a
 * callback, or the same codes. */
NODRA_API int nodra_dispatch(nodra_session *s, size_t max, int timeout_ms);

/* What the host waits on in its own loop, valid until the session closes; the host never reads,
 * closes or otherwise uses it. On Linux the session's socket descriptor, readable
 * (level-triggered) while datagrams wait; on Windows an event HANDLE, signalled while datagrams
 * wait. Returns it or NODRA_EINVAL, NODRA_ENOTOPEN, NODRA_EMODE (a worker session). */
NODRA_API intptr_t nodra_wait_handle(const nodra_session *s);

/* Sends the online check to device | addr_high << 24 on the session's port.
 * Returns 11 or NODRA_EINVAL, NODRA_ENOTOPEN, NODRA_ENOMEM, NODRA_ESEND. */
NODRA_API int nodra_send_online_check(nodra_session *s, uint32_t device);

/* Sends the registration acknowledgement (value, one-byte code) likewise.
 * Returns 16 or NODRA_EINVAL, NODRA_ENOTOPEN, NODRA_ENOMEM, NODRA_ESEND. */
NODRA_API int nodra_send_reg_ack(nodra_session *s, uint32_t device, uint32_t value,
                                 uint8_t code);

/* Sends a frame of any command with any payload (at most 65,535 bytes; payload may be NULL when
 * length is 0) to device | addr_high << 24 on the session's port.
 * Returns length + 7 or NODRA_EINVAL, NODRA_ENOTOPEN, NODRA_ENOMEM, NODRA_ESEND. */
NODRA_API int nodra_send_frame(nodra_session *s, uint32_t device, uint16_t command,
                               const void *payload, uint32_t length);

/* Sends a frame as nodra_send_frame() does, to ip:port as given (addr_high is not ORed in): to
 * any address and port, such as a frame's source_ip and source_port, so that a reply reaches a
 * device that sends from another port or through a NAT. ip 0 and port 0 give NODRA_EINVAL.
 * Returns length + 7 or NODRA_EINVAL, NODRA_ENOTOPEN, NODRA_ENOMEM, NODRA_ESEND. */
NODRA_API int nodra_send_frame_to(nodra_session *s, uint32_t ip, uint16_t port, uint16_t command,
                                  const void *payload, uint32_t length);

/* Copies the counters into out, at most size bytes of them (min(size, sizeof(nodra_stats))), so a
 * host built against a shorter struct keeps working. After nodra_close() they are the closed
 * session's final counts. Returns the bytes filled or NODRA_EINVAL. */
NODRA_API int nodra_get_stats(const nodra_session *s, nodra_stats *out, size_t size);

/* The system's code (errno, or the Windows Sockets code) behind the calling thread's last failed
 * call on the session, like errno: 0 after a call of this thread on it succeeded, 0 on a thread
 * that made no call on it, 0 for a failure of the library's own (such as address 0), and 0 for a
 * NULL session. Other threads' calls do not change it, however many there are; a thread keeps
 * the failures of the last eight sessions it failed on. */
NODRA_API int nodra_os_error(const nodra_session *s);

/* One line of English for a NODRA_E* code (or 0); never NULL. */
NODRA_API const char *nodra_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
