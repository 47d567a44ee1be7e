# The interrupt layer: descriptors, flow handlers and handler installation
# over a fake controller, affinity moves, spurious-interrupt detection, the
# 8259A's port sequences and /proc/interrupts.
vorix_host_test(irq_test TESTS irq_test.cc
  KERNEL kernel/irq/irqdesc.cc kernel/irq/chip.cc kernel/irq/handle.cc kernel/irq/manage.cc kernel/irq/devres.cc
         kernel/irq/migration.cc kernel/irq/spurious.cc drivers/base/devres.cc
         arch/x86/kernel/i8259.cc arch/x86/kernel/irq.cc kernel/locking/wait.cc
         lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
