#pragma once
// The softirq threads' processor hotplug callback, for the tests.
struct notifier_block;

int cpu_callback(notifier_block *self, unsigned long action, void *hcpu);
