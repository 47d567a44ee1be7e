// Host stand-ins for the memory services the boot-memory code calls.
extern "C" {
__attribute__((weak)) bool slab_is_available(void) { return false; }
__attribute__((weak)) int early_pfn_to_nid(unsigned long) { return 0; }
__attribute__((weak)) void mminit_validate_memmodel_limits(unsigned long *, unsigned long *) {}
}
