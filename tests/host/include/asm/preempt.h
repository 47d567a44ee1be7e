#pragma once
// Host stand-in for the preemption count: out-of-line functions
// (tests/host/support/host_sched.cc has weak ones, on one variable).
extern "C" {
int preempt_count(void);
void preempt_count_set(int count);
void add_preempt_count(int val);
void sub_preempt_count(int val);
}
