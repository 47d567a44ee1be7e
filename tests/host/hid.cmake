# HID: the report-descriptor parser over real and malformed descriptors,
# report processing into usage events, and the input mapping.
vorix_host_test(hid_parser_test TESTS hid_parser_test.cc hid_param_stubs.cc
  KERNEL drivers/hid/hid-core.cc drivers/hid/hid-input.cc)
vorix_host_test(hid_quirks_test TESTS hid_quirks_test.cc KERNEL drivers/hid/usbhid/hid-quirks.cc)
# Force feedback: the core, the effect record of both layouts and the
# memoryless layer over a simulated clock.
vorix_host_test(input_ff_test TESTS input_ff_test.cc
  KERNEL drivers/input/ff-core.cc drivers/input/ff-memless.cc)
# The debug files' text: names, the descriptor dump and the events stream.
vorix_host_test(hid_debug_test TESTS hid_debug_test.cc hid_param_stubs.cc
  KERNEL drivers/hid/hid-core.cc drivers/hid/hid-input.cc drivers/hid/hid-debug.cc)
# The force-feedback HID drivers over simulated devices.
vorix_host_test(hid_ff_drivers_test TESTS hid_ff_drivers_test.cc hid_param_stubs.cc
  KERNEL drivers/hid/hid-core.cc drivers/hid/hid-input.cc drivers/input/ff-core.cc drivers/input/ff-memless.cc
         drivers/hid/hid-probe.cc drivers/hid/hid-lgff.cc drivers/hid/hid-pl.cc drivers/hid/hid-tmff.cc drivers/hid/hid-zpff.cc)
# Force feedback of physical-interface devices over a simulated device.
vorix_host_test(hid_pidff_test TESTS hid_pidff_test.cc hid_param_stubs.cc
  KERNEL drivers/hid/hid-core.cc drivers/hid/hid-input.cc drivers/input/ff-core.cc
         drivers/hid/usbhid/hid-pidff.cc)
# Where the i8042 is and what it needs: PnP offers through the real PnP
# core and DMI identities through the real scan, one boot per child; the
# AT keyboard's machine table beside them.
vorix_host_test(i8042_platform_test TESTS i8042_platform_test.cc fake_sysfs.cc
  KERNEL ${kobject_src} ${devcore_src} drivers/pnp/core.cc drivers/pnp/driver.cc drivers/pnp/card.cc
         drivers/pnp/resource.cc drivers/pnp/manager.cc drivers/pnp/interface.cc drivers/pnp/quirks.cc
         drivers/pnp/firmware.cc lib/cmdline.cc drivers/firmware/dmi_scan.cc
         drivers/input/serio/i8042_platform.cc drivers/input/keyboard/atkbd_dmi.cc)
# The i8042 driver against a simulated controller: the multiplexer and its
# ports, byte routing and flags, suspend and resume, a missing chip, a
# failing self test, the loopback ban and the panic blink.
vorix_host_test(i8042_test TESTS i8042_test.cc KERNEL drivers/input/serio/i8042.cc)
# The HID device drivers' fix-ups, key maps, event filters and probes over
# simulated devices.
vorix_host_test(hid_vendor_drivers_test TESTS hid_vendor_drivers_test.cc hid_param_stubs.cc
  KERNEL drivers/hid/hid-core.cc drivers/hid/hid-input.cc drivers/input/ff-core.cc drivers/input/ff-memless.cc
         drivers/hid/hid-probe.cc drivers/hid/hid-lgff.cc drivers/hid/hid-a4tech.cc drivers/hid/hid-belkin.cc
         drivers/hid/hid-cherry.cc drivers/hid/hid-chicony.cc drivers/hid/hid-cypress.cc drivers/hid/hid-pads.cc
         drivers/hid/hid-ezkey.cc drivers/hid/hid-gyration.cc drivers/hid/hid-kensington.cc drivers/hid/hid-kye.cc
         drivers/hid/hid-lg.cc drivers/hid/hid-microsoft.cc drivers/hid/hid-monterey.cc drivers/hid/hid-petalynx.cc
         drivers/hid/hid-samsung.cc drivers/hid/hid-sony.cc drivers/hid/hid-sunplus.cc drivers/hid/hid-topseed.cc
         drivers/hid/hid-twinhan.cc drivers/hid/hid-ntrig.cc drivers/hid/hid-apple.cc)
# The PS/2 mouse's packet decoding.
vorix_host_test(psmouse_test TESTS psmouse_test.cc)
