// The session's counters and the C interface's error codes, each written down once: the
// counters' names and meanings, the codes' values and messages. nodra_strerror(), the tools and
// the tests take them from here; the checks at the end keep both lists in step with nodra_stats
// and the NODRA_E* codes of <nodra/nodra.h>. Header-only, so that tools and tests may include it.
#ifndef NODRA_SESSION_LISTS_H
#define NODRA_SESSION_LISTS_H

#include <nodra/nodra.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

// X(field, meaning) for every field of nodra_stats, in the struct's order.
#define NODRA_COUNTER_LIST(X)                                                                  \
    X(datagrams, "taken from the socket")                                                      \
    X(frames, "accepted as frames")                                                            \
    X(frames_undelivered, "of frames: found no callback")                                      \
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

// X(name, value, message) for every code NODRA_<name> of the C interface.
#define NODRA_ERROR_LIST(X)                                                                    \
    X(EINVAL, -1, "invalid argument")                                                          \
    X(ENOTOPEN, -2, "the session is not open")                                                 \
    X(EADDRINUSE, -3, "the address and port are already in use")                               \
    X(EADDRNOTAVAIL, -4, "not an address of this machine")                                     \
    X(EACCES, -5, "permission denied for this address or port")                                \
    X(ENOMEM, -6, "out of memory")                                                             \
    X(ETHREAD, -7, "the receive worker could not be started")                                  \
    X(ESEND, -8, "the system did not send the datagram")                                       \
    X(EINCALLBACK, -9, "not allowed from inside the session's own callback")                   \
    X(EOS, -10, "the system reported a failure")                                              \
    X(EBUSY, -11, "another thread is receiving on the session")                                \
    X(EMODE, -12, "not available on this kind of session")

namespace nodra {

struct CounterEntry {
    const char* name;  // as the field of nodra_stats
    std::uint64_t nodra_stats::*field;
    const char* meaning;
};

#define NODRA_COUNTER_ENTRY(field, meaning) {#field, &nodra_stats::field, meaning},
inline constexpr CounterEntry kCounterList[] = {NODRA_COUNTER_LIST(NODRA_COUNTER_ENTRY)};
#undef NODRA_COUNTER_ENTRY

struct ErrorEntry {
    const char* name;  // "NODRA_EINVAL"
    int code;
    const char* message;
};

#define NODRA_ERROR_ENTRY(name, value, message) {"NODRA_" #name, value, message},
inline constexpr ErrorEntry kErrorList[] = {NODRA_ERROR_LIST(NODRA_ERROR_ENTRY)};
#undef NODRA_ERROR_ENTRY

// What nodra_strerror() says for 0 and for a code that is not in the list.
inline constexpr const char* kSuccessMessage = "success";
inline constexpr const char* kUnknownCodeMessage = "unknown error code";

// The message of `code`: kSuccessMessage for 0, kUnknownCodeMessage for any code not listed.
constexpr const char* error_message(int code) {
    if (code == 0) {
        return kSuccessMessage;
    }
    for (const ErrorEntry& entry : kErrorList) {
        if (entry.code == code) {
            return entry.message;
        }
    }
    return kUnknownCodeMessage;
}

// The meaning the list gives the counter `field`; empty for none.
constexpr const char* counter_meaning(std::uint64_t nodra_stats::*field) {
    for (const CounterEntry& counter : kCounterList) {
        if (counter.field == field) {
            return counter.meaning;
        }
    }
    return "";
}

namespace lists_checks {

#define NODRA_COUNTER_OFFSET(field, meaning) offsetof(nodra_stats, field),
inline constexpr std::size_t kCounterOffsets[] = {NODRA_COUNTER_LIST(NODRA_COUNTER_OFFSET)};
#undef NODRA_COUNTER_OFFSET

// Each counter at the offset its place in the list gives it, one 64-bit count after another.
constexpr bool counters_in_struct_order() {
    for (std::size_t i = 0; i < std::size(kCounterOffsets); ++i) {
        if (kCounterOffsets[i] != i * sizeof(std::uint64_t)) {
            return false;
        }
    }
    return true;
}

// The codes run from -1 down, one after another, as the header numbers them.
constexpr bool codes_consecutive() {
    for (std::size_t i = 0; i < std::size(kErrorList); ++i) {
        if (kErrorList[i].code != -static_cast<int>(i) - 1) {
            return false;
        }
    }
    return true;
}

}  // namespace lists_checks

static_assert(std::size(kCounterList) * sizeof(std::uint64_t) == sizeof(nodra_stats),
              "every field of nodra_stats is in the counter list");
static_assert(lists_checks::counters_in_struct_order(),
              "the counter list is in the order of nodra_stats");
#define NODRA_COUNTER_TYPE(field, meaning)                                 \
    static_assert(std::is_same_v<decltype(nodra_stats::field), std::uint64_t>, \
                  #field " is a 64-bit count");
NODRA_COUNTER_LIST(NODRA_COUNTER_TYPE)
#undef NODRA_COUNTER_TYPE

#define NODRA_ERROR_VALUE(name, value, message) \
    static_assert(NODRA_##name == (value), "NODRA_" #name " has the value listed");
NODRA_ERROR_LIST(NODRA_ERROR_VALUE)
#undef NODRA_ERROR_VALUE
static_assert(lists_checks::codes_consecutive(), "the codes are listed from -1 down");

}  // namespace nodra

#endif
