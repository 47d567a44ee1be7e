#pragma once
// The resource limits the address-space code enforces (RLIMIT_AS,
// RLIMIT_STACK, RLIMIT_MEMLOCK, ...), read for the current task.

// Current's soft limit of a resource (bytes or counts); unlimited for a
// task without a signal record (early kernel threads).
unsigned long vm_rlimit(int resource);
