# The SCSI midlayer's decisions and the ATA translation, without hardware:
# sense data in both formats, the disposition of finished commands, the
# recovery ladder over a fake host driver, and the SCSI-to-ATA tables
# driven by an IDENTIFY fixture.
vorix_host_test(scsi_test TESTS scsi_sense_test.cc ata_sat_test.cc scsi_print_test.cc scsi_sg_env.cc
  KERNEL lib/scatterlist.cc drivers/scsi/scsi_sense.cc drivers/scsi/scsi_print.cc drivers/scsi/scsi_decide.cc
         drivers/scsi/sg_filter.cc drivers/ata/libata-tf.cc drivers/ata/libata-sat.cc)

# The disk driver's command building, capacity and mode-page parsing, the
# BIOS geometry and the block layer's command filter.
vorix_host_test(sd_test TESTS sd_test.cc
  KERNEL drivers/scsi/sd_cdb.cc drivers/scsi/scsicam.cc drivers/scsi/scsi_lun.cc drivers/scsi/scsi_devinfo_match.cc
         block/cmd_filter.cc)

# Transfer modes and timings, the quirk table, "libata.force" items and the
# firmware task-file filter.
vorix_host_test(ata_modes_test TESTS ata_modes_test.cc
  KERNEL drivers/ata/libata-xfer.cc drivers/ata/libata-quirks.cc drivers/ata/libata-force.cc
         drivers/ata/libata-acpi-gtf.cc)

# AHCI enclosure messages and link power management over registers in memory.
vorix_host_test(ahci_em_test TESTS ahci_em_test.cc KERNEL drivers/ata/ahci-em.cc)
vorix_host_test(ahci_config_test TESTS ahci_config_test.cc KERNEL drivers/ata/ahci-config.cc)

# Error handling's decisions: categories, speed-down, taskfile and SError
# analysis, the NCQ error log and the report's texts.
vorix_host_test(ata_eh_test TESTS ata_eh_test.cc KERNEL drivers/ata/libata-eh-verdict.cc drivers/ata/libata-eh-ladder.cc)

# The EH run over a fake port and SCSI host: repeats, the take-over of
# failed and timed-out commands, aborts, freezing, the fast drain, the
# hand-back to SCSI, the link autopsy and the speed-down step.
vorix_host_test(ata_eh_run_test TESTS ata_eh_run_test.cc
  KERNEL drivers/ata/libata-eh.cc drivers/ata/libata-eh-autopsy.cc drivers/ata/libata-eh-verdict.cc
         drivers/ata/libata-core.cc drivers/ata/libata-xfer.cc drivers/ata/libata-quirks.cc drivers/ata/libata-force.cc
         drivers/ata/libata-tf.cc drivers/ata/libata-link.cc drivers/ata/libata-ops.cc)

# Port operation tables and their inheritance, the link and device
# iterators and the standard command deferral.
vorix_host_test(ata_ops_test TESTS ata_ops_test.cc KERNEL drivers/ata/libata-ops.cc)

# A device's queue depth and tags, the reaction to QUEUE FULL, and the
# host-wide device walk past a unit removed under it.
vorix_host_test(scsi_qdepth_test TESTS scsi_qdepth_test.cc KERNEL drivers/scsi/scsi.cc)

# TEST UNIT READY and MODE SENSE/SELECT over a scripted device.
vorix_host_test(scsi_mode_test TESTS scsi_mode_test.cc KERNEL drivers/scsi/scsi_lib_sync.cc)

# The SCSI device state machine, blocking and quiescing.
vorix_host_test(scsi_state_test TESTS scsi_state_test.cc KERNEL drivers/scsi/scsi_state.cc)

# Failed commands queued for the error handler, its wake-up, and the
# commands it sends by borrowing a failed one.
vorix_host_test(scsi_eh_test TESTS scsi_eh_test.cc scsi_sg_env.cc KERNEL lib/scatterlist.cc drivers/scsi/scsi_error.cc drivers/scsi/scsi_eh_cmnd.cc drivers/scsi/scsi_print.cc drivers/scsi/scsi_decide.cc drivers/scsi/scsi_sense.cc)

# The shared command pools and each host's reserve command, with object
# caches that fail on demand.
vorix_host_test(scsi_cmd_pool_test TESTS scsi_cmd_pool_test.cc KERNEL drivers/scsi/scsi_cmd_pool.cc)

# The firmware's channel timing, device power states and task files on
# resume, over a scripted namespace.
vorix_host_test(ata_acpi_test TESTS ata_acpi_test.cc
  KERNEL drivers/ata/libata-acpi.cc drivers/ata/libata-acpi-gtf.cc drivers/ata/libata-xfer.cc)

# Command data tables from the midlayer's pools: chunk sizes, chaining,
# the reserves, failures that keep nothing, and kernel buffers by page.
vorix_host_test(scsi_sgpool_test TESTS scsi_sgpool_test.cc scsi_sg_env.cc
  KERNEL drivers/scsi/scsi_sgpool.cc lib/scatterlist.cc mm/mempool.cc)

# The AHCI interrupt over registers in memory: ports serviced and cleared,
# the EH record of error interrupts and the boards' ignored bits.
vorix_host_test(ahci_irq_test TESTS ahci_irq_test.cc KERNEL drivers/ata/ahci-irq.cc)

# An ATA host's allocation, start and its unwinding, registration with its
# first probes, and the release of its ports with the device.
vorix_host_test(ata_host_test TESTS ata_host_test.cc KERNEL drivers/ata/libata-host.cc drivers/ata/libata-ops.cc drivers/base/devres.cc)

# The drive ioctls of ATA devices over a scripted midlayer: raw commands,
# the registers and data they give back, and the 32-bit PIO setting.
vorix_host_test(ata_ioctl_test TESTS ata_ioctl_test.cc
  KERNEL drivers/ata/libata-scsi-ioctl.cc drivers/ata/libata-tf.cc drivers/scsi/scsi_sense.cc)
