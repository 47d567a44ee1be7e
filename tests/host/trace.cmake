# Tracing: the ring buffer over host pages with a test clock, one writer
# and one reader on host threads.
vorix_host_test(ring_buffer_test TESTS ring_buffer_test.cc
  KERNEL kernel/trace/ring_buffer.cc kernel/trace/ring_buffer_switch.cc)
# The kernel profiler over a fake text section.
vorix_host_test(profile_test TESTS profile_test.cc KERNEL kernel/profile.cc)
# The ordered TSC trace clock with a fake TSC per processor.
vorix_host_test(trace_clock_test TESTS trace_clock_test.cc KERNEL arch/x86/kernel/trace-clock.cc)
