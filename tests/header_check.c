/* Compiled as C99 with -pedantic and warnings as errors: the C interface's header stands on its
 * own in plain C. */
#include <nodra/nodra.h>

/* Thirteen counters, no padding: a host may copy the struct as it is. */
typedef char nodra_stats_holds_thirteen_counters[sizeof(nodra_stats) == 13 * sizeof(uint64_t) ? 1 : -1];
