/* Stands for an older libnodra.so.1 on the system: the same soname, an older version. */
const char *nodra_version(void) { return "1.0.9"; }
