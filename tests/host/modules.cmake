# Module images as untrusted input, and the x86-64 relocations.
vorix_host_test(module_elf_test TESTS module_elf_test.cc
  KERNEL kernel/module_elf.cc arch/x86/kernel/module_reloc.cc)
