# The ACPI boot tables over a synthetic firmware image, and the boot options
# that steer them.
vorix_host_test(acpi_tables_test TESTS acpi_tables_test.cc
  KERNEL drivers/acpi/table_manager.cc drivers/acpi/tables.cc arch/x86/kernel/acpi/boot.cc
         drivers/acpi/osl_map.cc init/boot_options.cc kernel/module/params.cc lib/cmdline.cc
         drivers/acpi/osi.cc)

# The local APIC: its register-level set-up, its timer's calibration
# arithmetic, and the SMP layer's inter-processor interrupts.
vorix_host_test(apic_test TESTS apic_lapic_test.cc apic_timer_test.cc apic_processors_test.cc apic_ipi_test.cc
                           apic_host_env.cc
  KERNEL arch/x86/kernel/apic/apic.cc arch/x86/kernel/apic/apic_timer.cc arch/x86/kernel/apic/ipi.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc
         init/boot_options.cc kernel/module/params.cc lib/cmdline.cc)

# The embedded controller's transactions against a simulated controller.
vorix_host_test(acpi_ec_test TESTS acpi_ec_test.cc KERNEL drivers/acpi/ec.cc kernel/locking/spinlock.cc)

# The reset through the FADT's reset register, over recorded writes.
vorix_host_test(acpi_reboot_test TESTS acpi_reboot_test.cc KERNEL drivers/acpi/reboot.cc)

# Docking stations and bays over a scripted namespace: the order of the
# firmware calls, callbacks and uevents, and the station's sysfs files.
vorix_host_test(acpi_dock_test TESTS acpi_dock_test.cc KERNEL drivers/acpi/dock.cc kernel/notifier.cc)
