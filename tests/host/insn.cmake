# The x86 instruction decoder over a table of encodings.
vorix_host_test(insn_test TESTS insn_test.cc KERNEL lib/insn.cc lib/inat.cc)
