# Interrupt vector allocation over simulated processors, each with its own
# vector table.
vorix_host_test(vector_test TESTS vector_test.cc
  KERNEL arch/x86/kernel/apic/vector.cc arch/x86/kernel/apic/msi.cc arch/x86/kernel/apic/htirq.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
