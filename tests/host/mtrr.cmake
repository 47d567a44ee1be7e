# MTRR management over modelled variable ranges: adding and deleting with
# usage counts, overlap and type rules, the delayed set-up of the other
# processors, and the trimming of RAM the firmware left uncached.
vorix_host_test(mtrr_test TESTS mtrr_test.cc
  KERNEL arch/x86/kernel/cpu/mtrr/main.cc arch/x86/kernel/cpu/mtrr/trim.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc lib/sort.cc)
