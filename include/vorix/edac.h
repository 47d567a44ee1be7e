#pragma once
// Memory error detection and correction: the NMI handler hands memory
// parity errors to a registered handler.
#include "vorix/compiler.h"

__BEGIN_C
// Non-zero when an error-detection handler is registered.
int edac_handler_set(void);
// Reports an error from atomic context (an NMI).
void edac_atomic_assert_error(void);
__END_C
