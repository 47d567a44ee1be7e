// Sense data in fixed and descriptor format: reading, building, naming.
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_eh.h"
#include "vorix/string.h"

// Turns raw sense bytes, in fixed or descriptor layout, into one common header, and builds such
// bytes from a key and code pair. Byte 0 selects the layout, and descriptor sense is walked entry
// by entry to reach the information field. The naming functions are table lookups that return
// nullptr for codes they do not know.
extern "C" int scsi_normalize_sense(const u8 *sense_buffer, int sb_len, scsi_sense_hdr *sshdr)
{
	if (!sense_buffer || !sb_len)
		return 0;
	// Cleared first, so a field past the delivered length reads as zero. The early return above
	// leaves the header untouched.
	memset(sshdr, 0, sizeof(*sshdr));
	sshdr->response_code = sense_buffer[0] & 0x7f;
	if (!scsi_sense_valid(sshdr))
		return 0;
	if (sshdr->response_code >= 0x72) {
		if (sb_len > 1)
			sshdr->sense_key = sense_buffer[1] & 0xf;
		if (sb_len > 2)
			sshdr->asc = sense_buffer[2];
		if (sb_len > 3)
			sshdr->ascq = sense_buffer[3];
		if (sb_len > 7)
			sshdr->additional_length = sense_buffer[7];
	} else {
		if (sb_len > 2)
			sshdr->sense_key = sense_buffer[2] & 0xf;
		// With 4 in byte 7 the length becomes 12 at most and neither asc nor ascq is read; with
		// 0x0a it may reach 18 and both are.
		if (sb_len > 7) {
			// The additional length may claim more than was delivered.
			sb_len = sb_len < sense_buffer[7] + 8 ? sb_len : sense_buffer[7] + 8;
			if (sb_len > 12)
				sshdr->asc = sense_buffer[12];
			if (sb_len > 13)
				sshdr->ascq = sense_buffer[13];
		}
	}
	return 1;
}

extern "C" int scsi_command_normalize_sense(scsi_cmnd *cmd, scsi_sense_hdr *sshdr)
{
	return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, sshdr);
}

extern "C" const u8 *scsi_sense_desc_find(const u8 *sense_buffer, int sb_len, int desc_type)
{
	// Bit 7 is reserved in descriptor format: a set one is not descriptor sense.
	if (sb_len < 8 || (sense_buffer[0] != 0x72 && sense_buffer[0] != 0x73))
		return nullptr;
	int add_len = sense_buffer[7];
	add_len = add_len < sb_len - 8 ? add_len : sb_len - 8;
	const u8 *descp = sense_buffer + 8;
	// The step is taken at the top of the body: after a length byte of 0x0a, desc_len is 12 and
	// the next round looks 12 bytes on. An accepted descriptor has at least 2 bytes, so k always
	// grows.
	for (int desc_len = 0, k = 0; k < add_len; k += desc_len) {
		descp += desc_len;
		int remaining = add_len - k;
		desc_len = remaining > 1 ? descp[1] + 2 : 0;
		if (remaining < 2 || desc_len > remaining)
			return nullptr;
		if (descp[0] == desc_type)
			return descp;
	}
	return nullptr;
}

extern "C" int scsi_get_sense_info_fld(const u8 *sense_buffer, int sb_len, u64 *info_out)
{
	if (sb_len < 7)
		return 0;
	switch (sense_buffer[0] & 0x7f) {
	case 0x70:
	case 0x71:
		if (!(sense_buffer[0] & 0x80))
			return 0;
		*info_out = scsi_get_be32(sense_buffer + 3);
		return 1;
	case 0x72:
	case 0x73: {
		const u8 *d = scsi_sense_desc_find(sense_buffer, sb_len, 0);
		// Length 0x0a means 12 bytes in all, so the 8 bytes read from offset 4 end inside the
		// descriptor.
		if (d && d[1] == 0x0a) {
			*info_out = scsi_get_be64(d + 4);
			return 1;
		}
		return 0;
	}
	default:
		return 0;
	}
}

extern "C" void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq)
{
	// Only the bytes named here are written; the others keep what the buffer held. The fixed form
	// needs room for 14 bytes, the descriptor form for 8.
	if (desc) {
		buf[0] = 0x72;
		buf[1] = key;
		buf[2] = asc;
		buf[3] = ascq;
		buf[7] = 0;
	} else {
		buf[0] = 0x70;
		buf[2] = key;
		buf[7] = 0x0a;
		buf[12] = asc;
		buf[13] = ascq;
	}
}

extern "C" const char *scsi_sense_key_string(u8 key)
{
	static const char *const names[15] = {
		"No Sense", "Recovered Error", "Not Ready", "Medium Error", "Hardware Error",
		"Illegal Request", "Unit Attention", "Data Protect", "Blank Check", "Vendor Specific(9)",
		"Copy Aborted", "Aborted Command", "Equal", "Volume Overflow", "Miscompare",
	};
	return key < 15 ? names[key] : nullptr;
}

namespace {
struct asc_text {
	u16 code;
	const char *text;
};
// Must ascend by code, because scsi_extd_sense_format does a binary search on it.
constexpr asc_text asc_texts[] = {
#include "drivers/scsi/scsi_sense_asc.inc"
};

// Codes whose qualifier is a number rather than a reason.
struct asc_range {
	u8 asc, ascq_min, ascq_max;
	const char *fmt;
};
constexpr asc_range asc_ranges[] = {
	{0x40, 0x00, 0x7f, "Ram failure (%x)"},
	{0x40, 0x80, 0xff, "Diagnostic failure on component (%x)"},
	{0x41, 0x00, 0xff, "Data path failure (%x)"},
	{0x42, 0x00, 0xff, "Power-on or self-test failure (%x)"},
	{0x4d, 0x00, 0xff, "Tagged overlapped commands (task tag %x)"},
	{0x70, 0x00, 0xff, "Decompression exception short algorithm id of %x"},
};
}

extern "C" const char *scsi_extd_sense_format(u8 asc, u8 ascq)
{
	u16 code = (u16)(asc << 8 | ascq);
	size_t lo = 0, hi = sizeof(asc_texts) / sizeof(asc_texts[0]);
	// Finds the first entry not below code; lo ends at the table size when all are smaller, hence
	// the bound test before the match.
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (asc_texts[mid].code < code)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo < sizeof(asc_texts) / sizeof(asc_texts[0]) && asc_texts[lo].code == code)
		return asc_texts[lo].text;
	// Reached only without an exact entry. The string is returned with its %x still unfilled.
	for (const asc_range &r : asc_ranges)
		if (r.asc == asc && ascq >= r.ascq_min && ascq <= r.ascq_max)
			return r.fmt;
	return nullptr;
}
