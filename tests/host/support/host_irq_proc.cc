// Host stand-ins (weak) for the interrupt layer's policy hooks that the
// descriptor tests do not link: spurious detection, the affinity choice and
// /proc/irq (kernel/irq/spurious.cc and proc.cc in the kernel).
struct irq_desc;
struct irq_action;

extern "C" {
__attribute__((weak)) int noirqdebug;
__attribute__((weak)) void note_interrupt(unsigned int, irq_desc *, int) {}
__attribute__((weak)) int setup_affinity(unsigned int, irq_desc *) { return 0; }
__attribute__((weak)) void register_irq_proc(unsigned int, irq_desc *) {}
__attribute__((weak)) void register_handler_proc(unsigned int, irq_action *) {}
__attribute__((weak)) void unregister_handler_proc(unsigned int, irq_action *) {}
}
