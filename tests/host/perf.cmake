# The performance-event core's rules (attribute checks, frequency periods,
# software periods, ring space, read sizes) and the x86 counter models'
# tables and counter assignment over a simulated counter bank, with their
# register programming, overflow handlers and debug-store records over a
# simulated MSR bank.
vorix_host_test(perf_rules_test TESTS perf_rules_test.cc KERNEL kernel/events/rules.cc)
vorix_host_test(perf_x86_models_test TESTS perf_x86_models_test.cc perf_x86_ops_test.cc KERNEL
  arch/x86/kernel/cpu/perf_event_models.cc arch/x86/kernel/cpu/perf_event_counters.cc
  arch/x86/kernel/cpu/perf_event_intel.cc arch/x86/kernel/cpu/perf_event_intel_ds.cc
  arch/x86/kernel/cpu/perf_event_amd.cc arch/x86/kernel/cpu/perf_event_p6.cc arch/x86/kernel/cpu/perf_event_p4.cc)
