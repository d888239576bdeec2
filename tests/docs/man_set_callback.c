/* Wraps the examples of nodra_set_callback(3) and nodra_set_batch_callback(3), which define a
 * callback and a function that installs it: the includes before it, and a main that calls it. */
#include <nodra/nodra.h>

#include <stdio.h>

#include EXAMPLE_BLOCK

int main(void) {
    static struct host host = {"example", 0};
    nodra_session *session = nodra_create();
    int result = watch(session, &host);
    nodra_destroy(session);
    return result == 0 ? 0 : 1;
}
