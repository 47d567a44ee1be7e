# Signal frames and records, the restart rules, the kill id rule, the
# SIGFPE codes, the single-step scan, strict secure computing, setns type
# codes and the reboot magic numbers.
vorix_host_test(signal_test TESTS signal_test.cc
  KERNEL arch/x86/kernel/signal_restart.cc arch/x86/kernel/fpu_fault_codes.cc
         arch/x86/kernel/step_scan.cc kernel/task/seccomp_lists.cc kernel/task/ns_type.cc
         kernel/signal/signal_rules.cc kernel/power/reboot_rules.cc)
# The system-call tracing hooks' reports and their order.
vorix_host_test(syscall_trace_test TESTS syscall_trace_test.cc
  KERNEL arch/x86/kernel/step.cc arch/x86/kernel/step_scan.cc)
