// The public lists of <nodra/nodra.h> (NODRA_COUNTER_LIST, NODRA_ERROR_LIST) as the library
// uses them: tables of names and texts, the counters' indexes, and the checks that keep the
// lists in step with nodra_stats and the NODRA_E* codes.
#ifndef NODRA_SESSION_LISTS_H
#define NODRA_SESSION_LISTS_H

#include <nodra/nodra.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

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

#define NODRA_ERROR_ENTRY(name, message) {"NODRA_" #name, NODRA_##name, message},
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

// Each counter's place in nodra_stats, and how many there are.
enum CounterIndex : std::size_t {
#define NODRA_COUNTER_INDEX(field, meaning) kCount_##field,
    NODRA_COUNTER_LIST(NODRA_COUNTER_INDEX)
#undef NODRA_COUNTER_INDEX
    kCounterCount
};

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

static_assert(lists_checks::codes_consecutive(), "the codes are listed from -1 down");

}  // namespace nodra

#endif
