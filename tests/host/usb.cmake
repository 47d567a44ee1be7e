# USB: configuration parsing over descriptor tables from a simulated
# device, URB interval rules, the hub's port debounce and reset steps,
# EHCI qTD arithmetic, and the Bulk-Only transport's result mapping.
vorix_host_test(usb_config_test TESTS usb_config_test.cc
  KERNEL drivers/usb/core/config.cc lib/kref.cc)
vorix_host_test(usb_port_test TESTS usb_port_test.cc
  KERNEL drivers/usb/core/hub_port.cc drivers/usb/host/ehci-qtd.cc)
vorix_host_test(usb_urb_test TESTS usb_urb_test.cc KERNEL drivers/usb/core/urb.cc lib/kref.cc)
# Scatter-gather requests: a cancel racing the controller's give-back.
vorix_host_test(usb_sg_test TESTS usb_sg_test.cc scsi_sg_env.cc KERNEL drivers/usb/core/sg.cc lib/scatterlist.cc)
vorix_host_test(usb_storage_bot_test TESTS usb_storage_bot_test.cc scsi_sg_env.cc
  KERNEL lib/scatterlist.cc drivers/usb/storage/transport.cc drivers/usb/storage/protocol.cc drivers/scsi/scsi_eh_cmnd.cc
         drivers/scsi/scsi_sense.cc lib/string.cc lib/vsprintf.cc)
vorix_host_test(usb_core_test TESTS usb_core_test.cc
  KERNEL drivers/usb/core/hub_port.cc drivers/usb/core/generic.cc drivers/usb/core/driver.cc
         drivers/usb/core/quirks.cc drivers/usb/core/sysfs.cc drivers/usb/core/file.cc lib/kref.cc)
# The device list's lines and the monitor's text lines, as tables.
vorix_host_test(usb_text_test TESTS usb_text_test.cc
  KERNEL drivers/usb/core/devices_text.cc drivers/usb/mon/mon_text_line.cc)
vorix_host_test(usb_ehci_sched_test TESTS usb_ehci_sched_test.cc KERNEL drivers/usb/host/ehci-sched.cc)
vorix_host_test(usb_ohci_sched_test TESTS usb_ohci_sched_test.cc KERNEL drivers/usb/host/ohci-sched.cc)
vorix_host_test(usb_ehci_fmt_test TESTS usb_ehci_fmt_test.cc KERNEL drivers/usb/host/ehci-fmt.cc lib/string.cc lib/vsprintf.cc)
vorix_host_test(usb_handoff_test TESTS usb_handoff_test.cc KERNEL drivers/usb/host/pci-quirks.cc)
# The card-reader sub-drivers against simulated readers, the device table
# and the command-set helpers.
vorix_host_test(usb_storage_subdrivers_test TESTS usb_storage_subdrivers_test.cc usb_storage_env.cc scsi_sg_env.cc
  KERNEL lib/scatterlist.cc drivers/usb/storage/sddr09.cc drivers/usb/storage/sddr55.cc drivers/usb/storage/datafab.cc
         drivers/usb/storage/jumpshot.cc drivers/usb/storage/freecom.cc drivers/usb/storage/shuttle_usbat.cc
         drivers/usb/storage/protocol.cc drivers/usb/storage/unusual_devs.cc drivers/usb/storage/quirks.cc
         drivers/usb/storage/initializers.cc drivers/usb/storage/scsiglue.cc lib/string.cc lib/vsprintf.cc)
# OHCI TD queues and the done list over a fake controller.
vorix_host_test(usb_ohci_q_test TESTS usb_ohci_q_test.cc
  KERNEL drivers/usb/host/ohci-q.cc drivers/usb/host/ohci-sched.cc)
# String reads and configuration changes over a fake device.
vorix_host_test(usb_message_test TESTS usb_message_test.cc
  KERNEL drivers/usb/core/message.cc fs/nls/nls_base.cc lib/ctype.cc lib/kref.cc)
# The async schedule over a fake controller: a scan's givebacks racing the
# doorbell's end of an unlink on another processor; an isochronous
# submission's failures.
vorix_host_test(usb_ehci_q_test TESTS usb_ehci_q_test.cc
  KERNEL drivers/usb/host/ehci-q.cc drivers/usb/host/ehci-qtd.cc drivers/usb/host/ehci-sched.cc
         drivers/usb/host/ehci-iso.cc)
# The hub driver over a simulated hub: the hub thread's port handling and
# the enumeration's steps, request by request.
vorix_host_test(usb_hub_test TESTS usb_hub_test.cc
  KERNEL drivers/usb/core/hub.cc drivers/usb/core/hub_port.cc lib/kref.cc lib/string.cc lib/vsprintf.cc)
# The storage core's probe and control thread over a fake interface.
vorix_host_test(usb_storage_core_test TESTS usb_storage_core_test.cc
  KERNEL drivers/usb/storage/usb.cc drivers/usb/storage/quirks.cc lib/string.cc lib/vsprintf.cc)
# The OHCI core's bring-up, stop and restart over a fake controller.
vorix_host_test(usb_ohci_hcd_test TESTS usb_ohci_hcd_test.cc
  KERNEL drivers/usb/host/ohci-q.cc drivers/usb/host/ohci-sched.cc)
# The PCI glue: claims, mappings and their undoing on every failure.
vorix_host_test(usb_hcd_pci_test TESTS usb_hcd_pci_test.cc KERNEL drivers/usb/core/hcd-pci.cc)
