# PCI on QEMU's two machines with its edu device added: every function is
# listed from sysfs with the ids, class, interrupt line and BARs that
# QEMU's own "info pci" shows for the same command line (the expected
# lines below are that list), /proc/bus/pci agrees, and in the test image
# the edu driver takes an MSI and a DMA round trip, then is unbound, bound
# and given a new id through sysfs.
vorix_user_program(NAME pci-user SOURCES ${VORIX_USER_SRC}/pci/pci.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME pci-user INIT pci-user)

set(pci_q35_lines
  [[^pci: 7 functions$]]
  [[^pci: 0000:00:00.0 8086:29c0 sub 1af4:1100 class 060000 irq 0$]]
  [[^pci: 0000:00:01.0 1234:1111 sub 1af4:1100 class 030000 irq 0$]]
  [[^pci: 0000:00:01.0 bar0 mem-pref fd000000-fdffffff$]]
  [[^pci: 0000:00:01.0 bar2 mem feb94000-feb94fff$]]
  [[^pci: 0000:00:02.0 8086:10d3 sub 8086:0000 class 020000 irq 11$]]
  [[^pci: 0000:00:02.0 bar0 mem feb40000-feb5ffff$]]
  [[^pci: 0000:00:02.0 bar1 mem feb60000-feb7ffff$]]
  [[^pci: 0000:00:02.0 bar2 io c040-c05f$]]
  [[^pci: 0000:00:02.0 bar3 mem feb90000-feb93fff$]]
  [[^pci: 0000:00:03.0 bar0 mem fea00000-feafffff$]]
  [[^pci: 0000:00:1f.0 8086:2918 sub 1af4:1100 class 060100 irq 0$]]
  [[^pci: 0000:00:1f.2 8086:2922 sub 1af4:1100 class 010601 irq 10$]]
  [[^pci: 0000:00:1f.2 bar4 io c060-c07f$]]
  [[^pci: 0000:00:1f.2 bar5 mem feb95000-feb95fff$]]
  [[^pci: 0000:00:1f.3 8086:2930 sub 1af4:1100 class 0c0500 irq 10$]]
  [[^pci: 0000:00:1f.3 bar4 io 700-73f$]])
set(pci_pc_lines
  [[^pci: 7 functions$]]
  [[^pci: 0000:00:00.0 8086:1237 sub 1af4:1100 class 060000 irq 0$]]
  [[^pci: 0000:00:01.0 8086:7000 sub 1af4:1100 class 060100 irq 0$]]
  [[^pci: 0000:00:01.1 8086:7010 sub 1af4:1100 class 010180 irq 0$]]
  [[^pci: 0000:00:01.1 bar4 io c040-c04f$]]
  [[^pci: 0000:00:01.3 8086:7113 sub 1af4:1100 class 068000 irq 9$]]
  [[^pci: 0000:00:02.0 1234:1111 sub 1af4:1100 class 030000 irq 0$]]
  [[^pci: 0000:00:02.0 bar0 mem-pref fd000000-fdffffff$]]
  [[^pci: 0000:00:02.0 bar2 mem feb70000-feb70fff$]]
  [[^pci: 0000:00:03.0 8086:100e sub 1af4:1100 class 020000 irq 11$]]
  [[^pci: 0000:00:03.0 bar0 mem feb40000-feb5ffff$]]
  [[^pci: 0000:00:03.0 bar1 io c000-c03f$]]
  [[^pci: 0000:00:04.0 bar0 mem fea00000-feafffff$]])

# Without a driver the edu function keeps its firmware interrupt line.
vorix_machine_test(NAME pci-list IMAGE vorix ARCHIVE pci-user MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT ${pci_q35_lines} [[^pci: 0000:00:03.0 1234:11e8 sub 1af4:1100 class 00ff00 irq 11$]]
         [[^PCI: Using MMCONFIG at b0000000 - bfffffff$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME pci-list IMAGE vorix ARCHIVE pci-user MACHINES pc ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device edu
  EXPECT ${pci_pc_lines} [[^pci: 0000:00:04.0 1234:11e8 sub 1af4:1100 class 00ff00 irq 11$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[MMCONFIG]])

# The edu driver: MSI and DMA in the kernel, then the sysfs binding files.
foreach(m q35 pc)
  vorix_machine_test(NAME pci-edu IMAGE vorix-test ARCHIVE pci-user MACHINES ${m} ACCELS tcg
    TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
    EXPECT ${pci_${m}_lines} [[^edu-test 0000:00:0[34].0: MSI delivered on irq [0-9]+$]]
           [[^edu-test 0000:00:0[34].0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
           [[^vt: edu-unbind ok$]] [[^vt: edu-bound-again ok$]] [[^vt: new-id-binds ok$]]
           [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]])
endforeach()

# The same driver with every mapping forced through a small bounce pool.
vorix_machine_test(NAME pci-edu-bounce IMAGE vorix-test ARCHIVE pci-user MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} swiotlb=4096,force ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu
  EXPECT [[^PCI-DMA: Using software bounce buffering for IO \(SWIOTLB\)$]]
         [[^DMA: Placing 8MB software IO TLB between]] [[^DMA: software IO TLB at phys 0x[0-9a-f]+ - 0x[0-9a-f]+$]]
         [[^edu-test 0000:00:03.0: DMA through bounce buffers$]]
         [[^edu-test 0000:00:03.0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Out of SW-IOMMU]])

# Memory past 4 GiB chooses bounce buffering by itself: the pool lies
# beyond the device's usual 28 bits, so it is given 32, and its buffers
# above 4 GiB bounce.
vorix_machine_test(NAME pci-edu-bounce IMAGE vorix-test ARCHIVE pci-user MACHINES pc ACCELS tcg MEMORY 6G
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=pci_edu_msi_dma" RUN_ARGS -- -device edu,dma_mask=0xffffffff
  EXPECT [[^PCI-DMA: Using software bounce buffering for IO \(SWIOTLB\)$]]
         [[^DMA: Placing 64MB software IO TLB between]]
         [[^edu-test 0000:00:04.0: 28-bit DMA mask refused, trying 32 bits$]]
         [[^edu-test 0000:00:04.0: DMA through bounce buffers$]]
         [[^edu-test 0000:00:04.0: DMA round trip of 2048 bytes ok$]] [[^ktest: pci_edu_msi_dma ok$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Out of SW-IOMMU]])
