// The device information list as the scan asks it: built-in rows matched
// by prefix past leading blanks, the preset flags of a device nothing
// matches, and a keyed table of its own where exact entries go in front
// of the prefix entries added before them.
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/scsi_device.h"
#include "vorix/slab.h"
#include "drivers/scsi/scsi_devinfo.h"

KTEST(scsi_devinfo_lists_and_lookups)
{
	// INQUIRY bytes 8..15 and 16..31 of a unit no built-in row names.
	static const char v[] = "VXKTEST ", m[] = "NO SUCH UNIT    ";
	auto *sdev = (scsi_device *)kzalloc(sizeof(scsi_device), GFP_KERNEL);
	KEXPECT(sdev);
	if (!sdev)
		return;
	KEXPECT(scsi_get_device_flags(sdev, v, m) == 0);
	sdev->preset_flags = DEVINFO_NO_REPORT_LUNS;
	KEXPECT(scsi_get_device_flags(sdev, v, m) == DEVINFO_NO_REPORT_LUNS);
	KEXPECT(scsi_get_device_flags(sdev, "  SONY  ", "CD-ROM CDU-541  ") == DEVINFO_LUN0_ONLY);
	KEXPECT(scsi_get_device_flags(sdev, "HITACHI ", "OPEN-V          ") == DEVINFO_REPORT_LUNS_SCSI2);
	KEXPECT(scsi_get_device_flags(sdev, "HITACHI ", "OPE             ") == DEVINFO_NO_REPORT_LUNS);
	// The table holds TEXEL CD-ROM twice: the first row wins.
	KEXPECT(scsi_get_device_flags(sdev, "TEXEL   ", "CD-ROM          ") == DEVINFO_LUN0_ONLY);

	KEXPECT(scsi_get_device_flags_keyed(sdev, v, m, 77) == (u32)-EINVAL);
	KEXPECT(scsi_dev_info_list_add_keyed(0, "A", "B", nullptr, 0, 77) == -EINVAL);
	KEXPECT(scsi_dev_info_add_list(77, "ktest") == 0);
	KEXPECT(scsi_dev_info_add_list(77, "again") == -EEXIST);
	KEXPECT(scsi_dev_info_list_add_keyed(1, "VXKTEST", "NO SUCH", nullptr, 0x10, 77) == 0);
	KEXPECT(scsi_dev_info_list_add_keyed(1, "VXKTEST", "", "0x20", 0, 77) == 0);
	KEXPECT(scsi_get_device_flags_keyed(sdev, v, m, 77) == 0x10);
	KEXPECT(scsi_get_device_flags_keyed(sdev, v, "OTHER UNIT      ", 77) == 0x20);
	KEXPECT(scsi_dev_info_list_add_keyed(0, "VXKTEST", "NO SUCH UNIT", "0x40", 0, 77) == 0);
	KEXPECT(scsi_get_device_flags_keyed(sdev, v, m, 77) == 0x40);
	// Only the global table falls back to the preset flags.
	KEXPECT(scsi_get_device_flags_keyed(sdev, "OTHER   ", m, 77) == 0);
	KEXPECT(scsi_dev_info_remove_list(77) == 0);
	KEXPECT(scsi_dev_info_remove_list(77) == -EINVAL);
	KEXPECT(scsi_get_device_flags_keyed(sdev, v, m, 77) == (u32)-EINVAL);
	kfree(sdev);
}
