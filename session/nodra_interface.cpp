// The exported class: the record's operations behind the 1.0 return conventions (1 or 0 from
// OpenSocket; the bytes sent, 0 for a failed send and -1 without a session from the sends).
// Nothing here throws: a handle whose record could not be allocated behaves as one without a
// session and tries to allocate it again when it is given something to keep.
#include <nodra/nodra_interface.h>

#include "session/session_record.h"

namespace {

// The class's send result for the record's.
int32_t as_send_result(int result) {
    if (result >= 0) {
        return result;
    }
    return result == NODRA_ENOTOPEN ? -1 : 0;
}

// Allocates the record of a handle that has none; false when it still cannot.
bool ensure_record(nodra_session*& record) {
    if (record == nullptr) {
        record = nodra::create_record();
    }
    return record != nullptr;
}

}  // namespace

CNodraInterface::CNodraInterface()
    : m_dwLocalIP(0), m_byAddrHigh(0), m_pSession(nodra::create_record()) {}

CNodraInterface::~CNodraInterface() { nodra::release_record(m_pSession); }

CNodraInterface::CNodraInterface(const CNodraInterface& other)
    : m_dwLocalIP(other.m_dwLocalIP),
      m_byAddrHigh(other.m_byAddrHigh),
      m_pSession(nodra::share_record(other.m_pSession)) {}

CNodraInterface& CNodraInterface::operator=(const CNodraInterface& other) {
    if (m_pSession != other.m_pSession) {
        nodra_session* const previous = m_pSession;
        m_pSession = nodra::share_record(other.m_pSession);
        nodra::release_record(previous);
    }
    m_dwLocalIP = other.m_dwLocalIP;
    m_byAddrHigh = other.m_byAddrHigh;
    return *this;
}

// The moved-from handle is left as a new one (without a record when none could be allocated).
CNodraInterface::CNodraInterface(CNodraInterface&& other)
    : m_dwLocalIP(other.m_dwLocalIP), m_byAddrHigh(other.m_byAddrHigh), m_pSession(other.m_pSession) {
    other.m_pSession = nodra::create_record();
}

CNodraInterface& CNodraInterface::operator=(CNodraInterface&& other) {
    if (this != &other) {
        nodra_session* const previous = m_pSession;
        m_pSession = other.m_pSession;
        other.m_pSession = nodra::create_record();
        nodra::release_record(previous);
        m_dwLocalIP = other.m_dwLocalIP;
        m_byAddrHigh = other.m_byAddrHigh;
    }
    return *this;
}

void CNodraInterface::SetCallBackFn(FrameCallBack fn) {
    if (ensure_record(m_pSession)) {
        nodra::set_record_callback(*m_pSession, nodra::Callback::of_plain(fn),
                                   nodra::CallbackWait::kIfPreviousHasContext);
    }
}

void CNodraInterface::SetCallBackFnEx(nodra_frame_fn fn, void* context) {
    if (ensure_record(m_pSession)) {
        nodra::set_record_callback(*m_pSession, nodra::Callback::of_context(fn, context),
                                   nodra::CallbackWait::kAlways);
    }
}

int32_t CNodraInterface::OpenSocket(uint32_t localIP, uint16_t localPort, uint8_t addrHigh) {
    if (!ensure_record(m_pSession) ||
        nodra::open_record(*m_pSession, localIP, localPort, addrHigh) != 0) {
        return 0;
    }
    m_dwLocalIP = localIP;
    m_byAddrHigh = addrHigh;
    return 1;
}

int32_t CNodraInterface::SendOnLineCheck(uint32_t device) {
    return m_pSession != nullptr ? as_send_result(nodra::send_online_check(*m_pSession, device))
                                 : -1;
}

int32_t CNodraInterface::SendRegACK(uint32_t device, uint32_t value, uint8_t code) {
    return m_pSession != nullptr
               ? as_send_result(nodra::send_reg_ack(*m_pSession, device, value, code))
               : -1;
}

int32_t CNodraInterface::SendFrame(uint32_t device, uint16_t command, const void* payload,
                                   uint32_t length) {
    return m_pSession != nullptr
               ? as_send_result(nodra::send_frame(*m_pSession, device, command, payload, length))
               : -1;
}

int32_t CNodraInterface::GetStats(nodra_stats* out, uint32_t size) const {
    if (m_pSession == nullptr || out == nullptr) {
        return -1;
    }
    bool open = false;
    const nodra_stats stats = nodra::record_stats(*m_pSession, &open);
    return open ? static_cast<int32_t>(nodra::copy_stats(stats, out, size)) : -1;
}

// Without a record the handle's one failure is the allocation.
int32_t CNodraInterface::LastError() const {
    return m_pSession != nullptr ? nodra::record_last_error(*m_pSession) : NODRA_ENOMEM;
}
