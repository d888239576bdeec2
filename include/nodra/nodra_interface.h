/*
 * nodra: UDP/IPv4 frame sessions with field devices.
 *
 * The C++ class; it includes the C interface, nodra.h, whose types some of its members take. A
 * CNodraInterface opens a session on one of the host's own IPv4 addresses and a UDP port, hands
 * every well-formed frame that arrives there to the host's callback on the session's worker
 * thread, and sends online checks, registration acknowledgements and frames of any command to
 * devices. All addresses and ports are in host byte order.
 */
#ifndef NODRA_INTERFACE_H
#define NODRA_INTERFACE_H

#include <cstdint>

/* NODRA_API, the C interface and its types (nodra_frame_fn, nodra_stats, NODRA_E*). */
#include "nodra.h" /* nodra/nodra.h, beside this header */

/*
 * Called on the session's worker thread for every accepted frame, one frame at a time.
 * command: the frame's command code. payload: the payload bytes, valid only until the call
 * returns (for an empty payload it still points into the frame). length: payload bytes.
 * localIP: the local address of the session that received the frame.
 */
typedef void (*FrameCallBack)(uint16_t command, void* payload, uint32_t length, uint32_t localIP);

class NODRA_API CNodraInterface {
public:
    /* A handle without a session. */
    CNodraInterface();
    /* Closes the session once no other handle shares it. On a host thread, the worker has ended
     * when this returns. From inside the callback (of this or another handle's session) it
     * returns at once and the session it ended releases itself when its callback returns. No
     * other call on the same handle may overlap it. */
    ~CNodraInterface();

    /* Copies share one session (and callback); it closes when the last handle sharing it is
     * destroyed or assigned over. Moving hands the session over and leaves the source a new
     * handle without a session. Handles sharing a session count as one handle for the rules
     * on which calls may overlap. */
    CNodraInterface(const CNodraInterface& other);
    CNodraInterface& operator=(const CNodraInterface& other);
    CNodraInterface(CNodraInterface&& other);
    CNodraInterface& operator=(CNodraInterface&& other);

    /* Installs the callback; null stops delivery. May be called at any time, also while frames
     * arrive; a session opened later uses it from its first frame. */
    void SetCallBackFn(FrameCallBack fn);

    /* Opens a session on localIP:localPort; addrHigh is ORed into the top byte of every device
     * address sent to. A session this handle already has is closed first. Returns 1 when the
     * session is open, 0 when not (address 0, port 0, a broadcast or multicast address, bind
     * failure, no worker), leaving no session. From inside this handle's own callback it
     * returns 0 and leaves the session as it is; from inside another session's callback it
     * opens without waiting for the session it closes, whose port stays taken until its
     * callback has returned. */
    int32_t OpenSocket(uint32_t localIP, uint16_t localPort, uint8_t addrHigh);

    /* Sends the online check to device | addrHigh << 24, on the session's port number.
     * Returns 11 when sent, 0 when the send failed, -1 when there is no session. */
    int32_t SendOnLineCheck(uint32_t device);

    /* Sends the registration acknowledgement (value, one-byte code) likewise.
     * Returns 16 when sent, 0 when the send failed, -1 when there is no session. */
    int32_t SendRegACK(uint32_t device, uint32_t value, uint8_t code);

    /* Since 1.1. */

    /* Installs a callback that gets the host's context and the sender's address (see
     * nodra_set_callback()). It and SetCallBackFn fill one slot, each replacing the other.
     * Replacing a callback that has a context returns only when no call of it is still running;
     * from inside the callback it returns at once. */
    void SetCallBackFnEx(nodra_frame_fn fn, void* context);

    /* Sends a frame of any command (payload at most 65,535 bytes; null when length is 0) to
     * device | addrHigh << 24. Returns length + 7 when sent, 0 when the send failed, -1 when
     * there is no session. */
    int32_t SendFrame(uint32_t device, uint16_t command, const void* payload, uint32_t length);

    /* Copies at most size bytes of the counters into out (see nodra_get_stats()). Returns the
     * bytes filled; -1 without a session. */
    int32_t GetStats(nodra_stats* out, uint32_t size) const;

    /* The NODRA_E* code of the calling thread's last failed OpenSocket or send on this handle;
     * NODRA_ENOTOPEN after a send without a session; 0 after a success of that thread. */
    int32_t LastError() const;

private:
    uint32_t m_dwLocalIP;    /* of the last successful OpenSocket */
    uint8_t m_byAddrHigh;    /* of the last successful OpenSocket */
    nodra_session* m_pSession;  /* shared by copies; see nodra.h */
};

#endif
