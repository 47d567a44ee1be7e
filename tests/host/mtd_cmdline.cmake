# The "cmdlinepart" partition parser's reading of mtdparts= as a table.
vorix_host_test(mtd_cmdline_test TESTS mtd_cmdline_test.cc KERNEL drivers/mtd/cmdlinepart.cc lib/cmdline.cc)
