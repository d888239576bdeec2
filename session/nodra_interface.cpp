#include "session/nodra_interface.h"

#include <atomic>
#include <new>

#include "session/nodra_protocol.h"

// What a handle owns, shared by the handles copied from it.
struct SessionRecord {
    CNodraProtocol* session = nullptr;  // the open session, or null
    FrameCallBack callback = nullptr;   // the callback last installed; given to the next session
    std::atomic<std::uint32_t> handles{1};
};

namespace {

// The session's destructor stops and joins the worker before the socket is closed.
void close_session(SessionRecord& record) {
    delete record.session;
    record.session = nullptr;
}

SessionRecord* share(SessionRecord* record) {
    record->handles.fetch_add(1, std::memory_order_relaxed);
    return record;
}

void release(SessionRecord* record) {
    if (record->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        close_session(*record);
        delete record;
    }
}

}  // namespace

CNodraInterface::CNodraInterface()
    : m_dwLocalIP(0), m_byAddrHigh(0), m_pSession(new SessionRecord) {}

CNodraInterface::~CNodraInterface() { release(m_pSession); }

CNodraInterface::CNodraInterface(const CNodraInterface& other)
    : m_dwLocalIP(other.m_dwLocalIP),
      m_byAddrHigh(other.m_byAddrHigh),
      m_pSession(share(other.m_pSession)) {}

CNodraInterface& CNodraInterface::operator=(const CNodraInterface& other) {
    if (m_pSession != other.m_pSession) {
        SessionRecord* const previous = m_pSession;
        m_pSession = share(other.m_pSession);
        release(previous);
    }
    m_dwLocalIP = other.m_dwLocalIP;
    m_byAddrHigh = other.m_byAddrHigh;
    return *this;
}

CNodraInterface::CNodraInterface(CNodraInterface&& other)
    : m_dwLocalIP(other.m_dwLocalIP), m_byAddrHigh(other.m_byAddrHigh), m_pSession(nullptr) {
    SessionRecord* const fresh = new SessionRecord;
    m_pSession = other.m_pSession;
    other.m_pSession = fresh;
}

CNodraInterface& CNodraInterface::operator=(CNodraInterface&& other) {
    if (this != &other) {
        SessionRecord* const fresh = new SessionRecord;
        SessionRecord* const previous = m_pSession;
        m_pSession = other.m_pSession;
        other.m_pSession = fresh;
        release(previous);
        m_dwLocalIP = other.m_dwLocalIP;
        m_byAddrHigh = other.m_byAddrHigh;
    }
    return *this;
}

void CNodraInterface::SetCallBackFn(FrameCallBack fn) {
    SessionRecord& record = *m_pSession;
    record.callback = fn;
    if (record.session != nullptr) {
        record.session->SetCallBackFn(fn);
    }
}

int32_t CNodraInterface::OpenSocket(uint32_t localIP, uint16_t localPort, uint8_t addrHigh) {
    SessionRecord& record = *m_pSession;
    // Moving to another address or port: the old session must not run on out of reach.
    close_session(record);
    record.session = new (std::nothrow) CNodraProtocol(record.callback, addrHigh, localIP);
    if (record.session == nullptr) {
        return 0;
    }
    if (record.session->Open(localIP, localPort) != 0) {
        close_session(record);
        return 0;
    }
    m_dwLocalIP = localIP;
    m_byAddrHigh = addrHigh;
    return 1;
}

int32_t CNodraInterface::SendOnLineCheck(uint32_t device) {
    CNodraProtocol* const session = m_pSession->session;
    return session != nullptr ? session->SendOnLineCheck(device) : -1;
}

int32_t CNodraInterface::SendRegACK(uint32_t device, uint32_t value, uint8_t code) {
    CNodraProtocol* const session = m_pSession->session;
    return session != nullptr ? session->SendRegACK(device, value, code) : -1;
}
