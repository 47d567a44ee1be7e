#pragma once
// Tracing controls used outside the tracer.
#include "vorix/compiler.h"

__BEGIN_C
// Stops recording into the trace buffers (an oops keeps what led to it).
void tracing_off(void);
__END_C
