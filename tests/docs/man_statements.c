/* Wraps a reference page's example that is a few statements on a session called session: the
 * includes, a function around them, and a main that calls it. */
#include <nodra/nodra.h>

#include <stdint.h>
#include <stdio.h>

static int example(nodra_session *session) {
    (void)session; /* not every example uses it */
    {
#include EXAMPLE_BLOCK
    }
    return 0;
}

int main(void) {
    nodra_session *session = nodra_create();
    int result = example(session);
    nodra_destroy(session);
    return result;
}
