# PCI Express hot-plug and error reporting on q35 with a root port whose
# slot QEMU drives natively: the edu device is plugged in and pulled out
# through QEMU's monitor (device_add, device_del, which presses the
# attention button) and through the slot's "power" file, while the test
# image's edu-hp driver (tests/kernel/pcie_hotplug_ktest.cc) binds it and
# takes part in the recovery from the errors QEMU injects into the port;
# at the end the port's driver is unbound and bound again.
# (QEMU 7.2 forwards no correctable error message from a root port to
# itself, so only uncorrectable ones are injected here; the correctable
# path is a host test.)
# The firmware interpreter is not part of the system, so the slot is
# taken without asking it (pciehp.pciehp_force).
vorix_user_program(NAME pcie-hotplug SOURCES ${VORIX_USER_SRC}/pcie/hotplug.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME pcie-hotplug INIT pcie-hotplug)
set(pcie_rp -device pcie-root-port,id=rp1,chassis=1,slot=1 -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off)
vorix_machine_test(NAME pcie-hotplug IMAGE vorix-test ARCHIVE pcie-hotplug MACHINES q35 ACCELS tcg
  TIMEOUT 300 CMDLINE "${VORIX_EARLY} ktest=pcie_hotplug_driver pciehp.pciehp_force=1 loglevel=8 pciehp.pciehp_debug=1 pci_hotplug.debug=1"
  RUN_ARGS -- ${pcie_rp}
  EXPECT [[^ktest: pcie_hotplug_driver ok$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: service driver pciehp loaded$]]
         [[^aer 0000:00:0[0-9a-f].0:pcie02: service driver aer loaded$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: Button pressed on Slot\(1\)$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: PCI slot #1 - powering on due to button press.$]]
         [[^edu-hp 0000:01:00.0: bound, device answers \(probe 1\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: AER: Uncorrected \(Non-Fatal\) error received: id=00[0-9a-f]+$]]
         [[^pcieport 0000:00:0[0-9a-f].0: PCIE Bus Error: severity=Uncorrected \(Non-Fatal\), type=Transaction Layer, id=00[0-9a-f]+\(Receiver ID\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0:    \[12\] Poisoned TLP +\(First\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: broadcast error_detected message$]]
         [[^edu-hp 0000:01:00.0: error detected, channel state 1 \(1\)$]]
         [[^edu-hp 0000:01:00.0: registers answer after the error \(1\)$]]
         [[^edu-hp 0000:01:00.0: resumed, error state 1 \(1\)$]]
         [[^pcieport 0000:00:0[0-9a-f].0: AER driver successfully recovered$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: PCI slot #1 - powering off due to button press.$]]
         [[^edu-hp 0000:01:00.0: removed \(remove 1\)$]]
         [[^edu-hp 0000:01:00.0: removed \(remove 3\)$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: Slot 1 is already in powering on state$|^pciehp 0000:00:0[0-9a-f].0:pcie04: Already disabled on slot 1$]]
         [[^aer 0000:00:0[0-9a-f].0:pcie02: unloading service driver aer$]]
         [[^pciehp 0000:00:0[0-9a-f].0:pcie04: unloading service driver pciehp$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[WARNING: at]]
  MONITOR [[^vt-pcie: plug now]] [[device_add edu\,bus=rp1\,id=hp1]]
          [[^vt-pcie: inject now]] "pcie_aer_inject_error rp1 POISON_TLP"
          [[^edu-hp 0000:01:00.0: resumed, error state 1 \(1\)$]] "device_del hp1"
          [[^vt-pcie: plug-busy now]] [[device_add edu\,bus=rp1\,id=hp2]]
          [[^vt-pcie: unplug-busy now]] "device_del hp2"
          [[^vt-pcie: plug-last now]] [[device_add edu\,bus=rp1\,id=hp3]]
          [[^vt-pcie: storm now]] "pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP,pcie_aer_inject_error rp1 POISON_TLP")
