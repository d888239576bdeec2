/* Wraps the README's C core, which shows the host's own code without the lines every C file
 * has: the includes before it, and a main that calls it. */
#include <nodra/nodra.h>

#include <stdio.h>

#include EXAMPLE_BLOCK

int main(void) { return run_host(47000); }
