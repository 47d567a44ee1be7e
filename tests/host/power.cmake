# The power-management decisions apart from hardware: AMD machine-check
# decoding over status values, the ladder and the two cpufreq governors as
# tables, the EDAC memory-controller registry's counting, and the system-wide
# freeze pass's deadline.
vorix_host_test(mce_amd_test TESTS mce_amd_test.cc KERNEL drivers/edac/mce_amd.cc)
vorix_host_test(power_governors_test TESTS power_governors_test.cc
  KERNEL drivers/cpuidle/governors/ladder.cc drivers/cpufreq/cpufreq_userspace.cc drivers/cpufreq/cpufreq_performance.cc)
vorix_host_test(edac_mc_test TESTS edac_mc_test.cc KERNEL drivers/edac/edac_mc.cc drivers/edac/edac_module.cc)
vorix_host_test(freezer_test TESTS freezer_test.cc KERNEL kernel/power/process.cc)
