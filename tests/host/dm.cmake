# The device mapper's arithmetic: argument splitting, the sector index of
# a table, striping and the control interface's hash and wire layouts.
vorix_host_test(dm_calc_test TESTS dm_calc_test.cc KERNEL drivers/md/dm-calc.cc)
