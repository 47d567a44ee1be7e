// The switch every tracing ring buffer obeys. An oops turns it off so that
// the buffers keep what led there; a reader in NMI context turns it off
// for good, since it reads without the locks that keep writers away.
#include "vorix/export.h"
#include "vorix/ftrace.h"
#include "vorix/ring_buffer.h"

namespace {
constexpr int RB_BUFFERS_ON = 1 << 0;
constexpr int RB_BUFFERS_DISABLED = 1 << 1;
}  // namespace

extern "C" {
int ring_buffer_flags = RB_BUFFERS_ON;

void tracing_on(void) { __atomic_or_fetch(&ring_buffer_flags, RB_BUFFERS_ON, __ATOMIC_SEQ_CST); }
void tracing_off(void) { __atomic_and_fetch(&ring_buffer_flags, ~RB_BUFFERS_ON, __ATOMIC_SEQ_CST); }
void tracing_off_permanent(void) { __atomic_or_fetch(&ring_buffer_flags, RB_BUFFERS_DISABLED, __ATOMIC_SEQ_CST); }
int tracing_is_on(void) { return __atomic_load_n(&ring_buffer_flags, __ATOMIC_SEQ_CST) == RB_BUFFERS_ON; }
}
EXPORT_SYMBOL(tracing_on);
EXPORT_SYMBOL(tracing_off);
EXPORT_SYMBOL(tracing_off_permanent);
EXPORT_SYMBOL(tracing_is_on);
