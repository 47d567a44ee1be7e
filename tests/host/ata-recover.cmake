# Link reset and recovery over a scripted port and a clock of our own:
# reset choice and follow-up, the deadline ladder, classification, device
# tries, probe trials, unit attentions, revalidation and the protected area.
vorix_host_test(ata_recover_test TESTS ata_recover_test.cc
  KERNEL drivers/ata/libata-eh-reset.cc drivers/ata/libata-eh-recover.cc drivers/ata/libata-link.cc
         drivers/ata/libata-revalidate.cc drivers/ata/libata-hpa.cc
         drivers/ata/libata-tf.cc drivers/ata/libata-eh-verdict.cc drivers/ata/ahci-reset.cc)

# IDENTIFY with its fall-back, spin-up of a standby drive and the geometry
# of old drives, over a scripted internal command.
vorix_host_test(ata_identify_test TESTS ata_identify_test.cc
  KERNEL drivers/ata/libata-core.cc drivers/ata/libata-tf.cc drivers/ata/libata-xfer.cc drivers/ata/libata-quirks.cc
         drivers/ata/libata-force.cc drivers/ata/libata-hpa.cc)

# SCSI units of ATA devices: the synchronous scan's retries and fall-back,
# removal of detached devices' units and the hot-plug work, over a
# scripted midlayer.
vorix_host_test(ata_hotplug_test TESTS ata_hotplug_test.cc
  KERNEL drivers/ata/libata-scsi-scan.cc)

# Notification, link state with a slave link and the rate limit, over
# scripted SCR registers.
vorix_host_test(ata_link_services_test TESTS ata_link_services_test.cc KERNEL drivers/ata/libata-eh-scsi.cc drivers/ata/libata-link.cc)
