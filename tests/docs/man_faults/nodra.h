/* A header with a changed signature (nodra_open) and a function without a page (nodra_receive). */
#define NODRA_API
NODRA_API int nodra_open(nodra_session *s, uint32_t local_ip, uint16_t port);
NODRA_API int nodra_receive(nodra_session *s, int timeout_ms);
