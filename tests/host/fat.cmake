# FAT's pure rules: checksums, UTF-16 slots, vfat aliases, msdos names,
# boot-sector checks and cluster counts, DOS times.
vorix_host_test(fat_names_test TESTS fat_names_test.cc KERNEL fs/fat/namecheck.cc fs/fat/bootsect.cc
  fs/fat/fattime.cc fs/nls/nls_base.cc fs/nls/nls_cp437.cc fs/nls/nls_iso8859-1.cc kernel/locking/spinlock.cc)
