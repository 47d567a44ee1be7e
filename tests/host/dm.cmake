# The device mapper's arithmetic: argument splitting, the sector index of
# a table, striping and the control interface's hash and wire layouts.
vorix_host_test(dm_calc_test TESTS dm_calc_test.cc KERNEL drivers/md/dm-calc.cc)
# Dirty region logs over a simulated log device and the region hash's
# states, recovery and write failures.
vorix_host_test(dm_region_hash_test TESTS dm_region_hash_test.cc
  KERNEL drivers/md/dm-log.cc drivers/md/dm-region-hash.cc)
