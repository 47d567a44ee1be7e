# The instruction rules of the x86-64 probe mechanics: ModRM presence,
# RIP-relative fix-up, boosting, the resume corrections and instruction
# boundaries.
vorix_host_test(kprobes_insn_test TESTS kprobes_insn_test.cc
                KERNEL arch/x86/kernel/kprobes_insn.cc lib/insn.cc lib/inat.cc)
