# The platform's firmware table: the DMI scan over a fake BIOS area.
vorix_host_test(dmi_test TESTS dmi_test.cc KERNEL drivers/firmware/dmi_scan.cc)
vorix_host_test(dmi_malformed_test TESTS dmi_malformed_test.cc KERNEL drivers/firmware/dmi_scan.cc)
# Machine-check grading: the severity table.
vorix_host_test(mce_severity_test TESTS mce_severity_test.cc KERNEL arch/x86/kernel/cpu/mcheck/mce-severity.cc)
# The chipset fix-ups that find or force on a hidden HPET.
vorix_host_test(hpet_quirks_test TESTS hpet_quirks_test.cc KERNEL arch/x86/kernel/quirks.cc)
# The 8250 PCI driver: board guessing, port placement, the ID table.
vorix_host_test(serial_pci_test TESTS serial_pci_test.cc
  KERNEL drivers/serial/8250_pci.cc drivers/serial/8250_pci_tables.cc)
# The vendor processor hooks over captured CPUID answers and MSRs.
vorix_host_test(cpu_vendor_test TESTS cpu_vendor_test.cc
  KERNEL arch/x86/kernel/cpu/common.cc arch/x86/kernel/cpu/hypervisor.cc arch/x86/kernel/cpu/intel.cc
         arch/x86/kernel/cpu/amd.cc arch/x86/kernel/cpu/centaur.cc arch/x86/kernel/cpu/topology.cc
         arch/x86/kernel/cpu/sched.cc arch/x86/kernel/cpu/intel_cacheinfo.cc arch/x86/kernel/cpu/amd_l3.cc
         lib/cmdline.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
# The vendor records are reached only through their table section.
target_link_options(cpu_vendor_test PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:cpu_vendor_test_k>"
  "LINKER:--no-whole-archive")
# The L3 index-disable slots behind the AMD northbridge.
vorix_host_test(amd_l3_test TESTS amd_l3_test.cc KERNEL arch/x86/kernel/cpu/amd_l3.cc lib/find_bit.cc)
# The 8250 PnP driver's probe and its ID table.
vorix_host_test(serial_pnp_test TESTS serial_pnp_test.cc pnp_env.cc KERNEL drivers/serial/8250_pnp.cc drivers/pnp/resource.cc
  drivers/pnp/manager.cc lib/cmdline.cc)
# The PnP resource manager, its sysfs files and the motherboard quirk
# over a simulated machine.
vorix_host_test(pnp_resource_test TESTS pnp_resource_test.cc pnp_env.cc
  KERNEL drivers/pnp/resource.cc drivers/pnp/manager.cc drivers/pnp/interface.cc drivers/pnp/quirks.cc
         lib/cmdline.cc)
# The AGP core over a simulated bridge and card.
vorix_host_test(agp_test TESTS agp_test.cc KERNEL drivers/char/agp/backend.cc drivers/char/agp/generic.cc
  drivers/char/agp/isoch.cc drivers/char/agp/frontend.cc
  lib/find_bit.cc)
# The Intel AGP driver over a simulated chipset: the bridge families, the
# integrated-graphics table logic and set-up, the probe.
vorix_host_test(agp_intel_test TESTS agp_intel_test.cc agp_intel_bridge_test.cc agp_intel_env.cc
  KERNEL drivers/char/agp/intel-agp.cc drivers/char/agp/intel-i810.cc drivers/char/agp/intel-gtt.cc
  drivers/char/agp/backend.cc drivers/char/agp/generic.cc drivers/char/agp/isoch.cc lib/find_bit.cc)
# The AMD64 GART AGP driver over simulated northbridges.
vorix_host_test(agp_amd64_test TESTS agp_amd64_test.cc KERNEL drivers/char/agp/amd64-agp.cc
  drivers/char/agp/backend.cc drivers/char/agp/generic.cc drivers/char/agp/isoch.cc lib/find_bit.cc)
# Machine checks over modelled bank registers: the poller, the per-processor
# set-up and its vendor quirks, the event log and its device, the boot
# option, corrected-error interrupts, thermal throttling and the debug
# files.
vorix_host_test(mce_poll_test TESTS mce_poll_test.cc
  KERNEL arch/x86/kernel/cpu/mcheck/mce.cc arch/x86/kernel/cpu/mcheck/mce_log.cc
         arch/x86/kernel/cpu/mcheck/mce-severity.cc arch/x86/kernel/cpu/mcheck/mce_sysfs.cc
         arch/x86/kernel/cpu/mcheck/mce_intel.cc arch/x86/kernel/cpu/mcheck/therm_throt.cc
         arch/x86/kernel/cpu/mcheck/mce_debugfs.cc kernel/notifier.cc lib/ratelimit.cc lib/cmdline.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
target_link_options(mce_poll_test PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:mce_poll_test_k>"
  "LINKER:--no-whole-archive")
# /proc/cpuinfo from processor records.
vorix_host_test(cpuinfo_file_test TESTS cpuinfo_file_test.cc
  KERNEL arch/x86/kernel/cpu/proc.cc arch/x86/kernel/cpu/capflags.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc)
