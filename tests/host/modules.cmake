# Module images as untrusted input, and the x86-64 relocations.
vorix_host_test(module_elf_test TESTS module_elf_test.cc
  KERNEL kernel/module/module_elf.cc arch/x86/kernel/module_reloc.cc)
# Kexec segment checks and the "crashkernel=" option.
vorix_host_test(kexec_test TESTS kexec_test.cc
  KERNEL kernel/kexec/kexec_segments.cc kernel/kexec/kexec_crashkernel.cc lib/cmdline.cc)
