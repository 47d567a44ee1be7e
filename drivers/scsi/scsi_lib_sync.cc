// Synchronous commands every upper driver needs: TEST UNIT READY, MODE
// SENSE and MODE SELECT, with the header of the mode data decoded.
#include "vorix/errno.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static bool scsi_result_good(int result)
{
	// Good, condition met, intermediate and intermediate-condition met.
	unsigned int st = (unsigned int)result & 0xfe;
	return result >= 0 && (result & ~0xff) == 0 && (st == 0 || st == 0x04 || st == 0x10 || st == 0x14);
}

static bool sense_is(const scsi_sense_hdr *s, u8 key) { return scsi_sense_valid(s) && s->sense_key == key; }

extern "C" int scsi_test_unit_ready(scsi_device *sdev, int timeout, int retries, scsi_sense_hdr *sshdr_external)
{
	static const u8 cmd[6] = {TEST_UNIT_READY};
	scsi_sense_hdr *sshdr = sshdr_external;
	if (!sshdr)
		sshdr = (scsi_sense_hdr *)kzalloc(sizeof(*sshdr), GFP_KERNEL);
	int result;
	do {
		result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, retries, nullptr);
		if (sdev->removable && sense_is(sshdr, UNIT_ATTENTION))
			sdev->changed = 1;
	} while (sense_is(sshdr, UNIT_ATTENTION) && --retries > 0);
	if (!sshdr)
		return result;
	// A changed or missing medium is what a removable device is expected to report.
	if (sdev->removable && (sense_is(sshdr, UNIT_ATTENTION) || sense_is(sshdr, NOT_READY))) {
		sdev->changed = 1;
		result = 0;
	}
	if (!sshdr_external)
		kfree(sshdr);
	return result;
}

extern "C" int scsi_mode_sense(scsi_device *sdev, int dbd, int modepage, u8 *buffer, int len, int timeout,
			       int retries, scsi_mode_data *data, scsi_sense_hdr *sshdr)
{
	scsi_sense_hdr my_sshdr;
	if (!sshdr)
		sshdr = &my_sshdr;
	memset(data, 0, sizeof(*data));
	u8 cmd[12] = {};
	cmd[1] = (u8)(dbd & 0x18);
	cmd[2] = (u8)modepage;
	int result, header_length;
	for (;;) {
		if (sdev->use_ms10) {
			if (len < 8)
				len = 8;
			cmd[0] = MODE_SENSE_10;
			cmd[7] = (u8)(len >> 8);
			cmd[8] = (u8)len;
			header_length = 8;
		} else {
			if (len < 4)
				len = 4;
			cmd[0] = MODE_SENSE;
			cmd[4] = (u8)len;
			header_length = 4;
		}
		memset(buffer, 0, len);
		result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, (unsigned int)len, sshdr, timeout, retries,
					  nullptr);
		// A device that does not know the 10-byte form is asked with the 6-byte one.
		if (sdev->use_ms10 && !scsi_result_good(result) && result > 0 && driver_byte(result) & DRIVER_SENSE &&
		    sense_is(sshdr, ILLEGAL_REQUEST) && sshdr->asc == 0x20 && sshdr->ascq == 0) {
			sdev->use_ms10 = 0;
			continue;
		}
		break;
	}
	if (!scsi_result_good(result))
		return result;
	if (scsi_mode_headerless(buffer, modepage)) {
		data->length = 13;
		data->header_length = 0;
	} else if (sdev->use_ms10) {
		data->length = (buffer[0] << 8) + buffer[1] + 2;
		data->medium_type = buffer[2];
		data->device_specific = buffer[3];
		data->longlba = buffer[4] & 0x01;
		data->block_descriptor_length = (buffer[6] << 8) + buffer[7];
		data->header_length = header_length;
	} else {
		data->length = buffer[0] + 1;
		data->medium_type = buffer[1];
		data->device_specific = buffer[2];
		data->block_descriptor_length = buffer[3];
		data->header_length = header_length;
	}
	return result;
}

extern "C" int scsi_mode_select(scsi_device *sdev, int pf, int sp, int modepage, const u8 *buffer, int len,
				int timeout, int retries, const scsi_mode_data *data, scsi_sense_hdr *sshdr)
{
	u8 cmd[10] = {};
	cmd[1] = (u8)((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
	u8 *real_buffer;
	unsigned int total;
	if (len < 0)
		return -EINVAL;
	// The header travels in the list: the whole must fit the CDB's length
	// field, or the unit would be told a wrapped, shorter length.
	if (sdev->use_ms10) {
		if (len > 65535 - 8)
			return -EINVAL;
		total = (unsigned int)len + 8;
		real_buffer = (u8 *)kmalloc(total, GFP_KERNEL);
		if (!real_buffer)
			return -ENOMEM;
		memcpy(real_buffer + 8, buffer, len);
		real_buffer[0] = 0;
		real_buffer[1] = 0;
		real_buffer[2] = data->medium_type;
		real_buffer[3] = data->device_specific;
		real_buffer[4] = data->longlba ? 0x01 : 0;
		real_buffer[5] = 0;
		real_buffer[6] = (u8)(data->block_descriptor_length >> 8);
		real_buffer[7] = (u8)data->block_descriptor_length;
		cmd[0] = MODE_SELECT_10;
		cmd[7] = (u8)(total >> 8);
		cmd[8] = (u8)total;
	} else {
		if (len > 255 - 4 || data->block_descriptor_length > 255 || data->longlba)
			return -EINVAL;
		total = (unsigned int)len + 4;
		real_buffer = (u8 *)kmalloc(total, GFP_KERNEL);
		if (!real_buffer)
			return -ENOMEM;
		memcpy(real_buffer + 4, buffer, len);
		real_buffer[0] = 0;
		real_buffer[1] = data->medium_type;
		real_buffer[2] = data->device_specific;
		real_buffer[3] = (u8)data->block_descriptor_length;
		cmd[0] = MODE_SELECT;
		cmd[4] = (u8)total;
	}
	(void)modepage;
	int ret = scsi_execute_req(sdev, cmd, DMA_TO_DEVICE, real_buffer, total, sshdr, timeout, retries, nullptr);
	kfree(real_buffer);
	return ret;
}
