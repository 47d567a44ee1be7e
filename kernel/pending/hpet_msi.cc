// Stand-ins until the MSI layer and the HPET chipset quirks are built: no
// interrupt line can be created for an HPET timer (so none becomes a
// per-CPU device), no hidden HPET needs re-enabling on resume, and a
// device's interrupt cannot be routed to another processor.
extern "C" {
int create_irq_nr(unsigned int, int) { return 0; }
void destroy_irq(unsigned int) {}
int arch_setup_hpet_msi(unsigned int, unsigned int) { return -1; }
void force_hpet_resume(void) {}
// Weak: the interrupt layer's affinity code replaces these.
__attribute__((weak)) int irq_can_set_affinity(unsigned int) { return 0; }
__attribute__((weak)) int irq_set_affinity(unsigned int, const struct cpumask *) { return -22; }
}
