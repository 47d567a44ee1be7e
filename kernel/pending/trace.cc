// Stand-in until the tracer is built: nothing is being recorded.
#include "vorix/ftrace.h"

extern "C" void tracing_off(void) {}
