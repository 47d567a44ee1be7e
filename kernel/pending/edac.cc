// Stand-in until the error-detection drivers are built: no handler is
// registered, so memory parity NMIs take the handler's own path.
#include "vorix/edac.h"

extern "C" {
int edac_handler_set(void) { return 0; }
void edac_atomic_assert_error(void) {}
}
