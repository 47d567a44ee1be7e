#pragma once
// Host stand-in for the per-CPU task and processor number: out-of-line
// functions that each test (or tests/host/support) defines, so that a test
// can play several tasks and processors.
struct task_struct;

extern "C" {
task_struct *get_current(void);
int raw_smp_processor_id(void);
}
