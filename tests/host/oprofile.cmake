# The system-wide profiler: the event stream's encoding, the per-CPU
# sample buffers over the ring buffer, and the x86 counter models'
# register arithmetic over fake MSRs.
vorix_host_test(oprofile_stream_test TESTS oprofile_stream_test.cc KERNEL drivers/oprofile/sync_stream.cc)
vorix_host_test(oprofile_models_test TESTS oprofile_models_test.cc KERNEL arch/x86/oprofile/op_x86_common.cc)
vorix_host_test(oprofile_backtrace_test TESTS oprofile_backtrace_test.cc KERNEL arch/x86/oprofile/backtrace.cc)
vorix_host_test(oprofile_counters_test TESTS oprofile_counters_test.cc KERNEL arch/x86/oprofile/op_model_amd.cc
  arch/x86/oprofile/op_model_ppro.cc arch/x86/oprofile/op_x86_common.cc)
