// Results, status bytes and sense data as kernel log lines. Lines are
// built from several prints: a prefix naming the device, then the parts.
#include "vorix/blkdev.h"
#include "vorix/compiler.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "scsi_priv.h"

namespace {
constexpr const char *hostbyte_table[] = {
	"DID_OK", "DID_NO_CONNECT", "DID_BUS_BUSY", "DID_TIME_OUT", "DID_BAD_TARGET", "DID_ABORT",
	"DID_PARITY", "DID_ERROR", "DID_RESET", "DID_BAD_INTR", "DID_PASSTHROUGH", "DID_SOFT_ERROR",
	"DID_IMM_RETRY", "DID_REQUEUE", "DID_TRANSPORT_DISRUPTED", "DID_TRANSPORT_FAILFAST",
};
constexpr const char *driverbyte_table[] = {
	"DRIVER_OK", "DRIVER_BUSY", "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
	"DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", "DRIVER_SENSE",
};
struct status_name {
	u8 value;
	const char *name;
};
constexpr status_name status_names[] = {
	{0x00, "Good"},		{0x02, "Check Condition"},	{0x04, "Condition Met"},
	{0x08, "Busy"},		{0x10, "Intermediate"},	{0x14, "Intermediate-Condition Met"},
	{0x18, "Reservation Conflict"}, {0x22, "Command Terminated"}, {0x28, "Task set Full"},
	{0x30, "ACA Active"},	{0x40, "Task Aborted"},
};

// Names of opcodes 0x00-0xbf; null where the opcode is reserved.
constexpr const char *cdb_byte0_names[0xc0] = {
	/* 0x00 */
	"Test Unit Ready",
	"Rezero Unit/Rewind",
	nullptr,
	"Request Sense",
	"Format Unit/Medium",
	"Read Block Limits",
	nullptr,
	"Reasssign Blocks",
	/* 0x08 */
	"Read(6)",
	nullptr,
	"Write(6)",
	"Seek(6)",
	nullptr,
	nullptr,
	nullptr,
	"Read Reverse",
	/* 0x10 */
	"Write Filemarks",
	"Space",
	"Inquiry",
	"Verify(6)",
	"Recover Buffered Data",
	"Mode Select(6)",
	"Reserve(6)",
	"Release(6)",
	/* 0x18 */
	"Copy",
	"Erase",
	"Mode Sense(6)",
	"Start/Stop Unit",
	"Receive Diagnostic",
	"Send Diagnostic",
	"Prevent/Allow Medium Removal",
	nullptr,
	/* 0x20 */
	nullptr,
	nullptr,
	nullptr,
	"Read Format Capacities",
	"Set Window",
	"Read Capacity(10)",
	nullptr,
	nullptr,
	/* 0x28 */
	"Read(10)",
	"Read Generation",
	"Write(10)",
	"Seek(10)",
	"Erase(10)",
	"Read updated block",
	"Write Verify(10)",
	"Verify(10)",
	/* 0x30 */
	"Search High",
	"Search Equal",
	"Search Low",
	"Set Limits",
	"Prefetch/Read Position",
	"Synchronize Cache(10)",
	"Lock/Unlock Cache(10)",
	"Read Defect Data(10)",
	/* 0x38 */
	"Medium Scan",
	"Compare",
	"Copy Verify",
	"Write Buffer",
	"Read Buffer",
	"Update Block",
	"Read Long(10)",
	"Write Long(10)",
	/* 0x40 */
	"Change Definition",
	"Write Same(10)",
	"Unmap/Read sub-channel",
	"Read TOC/PMA/ATIP",
	"Read density support",
	"Play audio(10)",
	"Get configuration",
	"Play audio msf",
	/* 0x48 */
	"Play audio track/index",
	"Play track relative(10)",
	"Get event status notification",
	"Pause/resume",
	"Log Select",
	"Log Sense",
	"Stop play/scan",
	nullptr,
	/* 0x50 */
	"Xdwrite",
	"Xpwrite, Read disk info",
	"Xdread, Read track info",
	"Reserve track",
	"Send OPC info",
	"Mode Select(10)",
	"Reserve(10)",
	"Release(10)",
	/* 0x58 */
	"Repair track",
	"Read master cue",
	"Mode Sense(10)",
	"Close track/session",
	"Read buffer capacity",
	"Send cue sheet",
	"Persistent reserve in",
	"Persistent reserve out",
	/* 0x60 */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	/* 0x68 */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	/* 0x70 */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	/* 0x78 */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	"Extended CDB",
	"Variable length",
	/* 0x80 */
	"Xdwrite(16)",
	"Rebuild(16)",
	"Regenerate(16)",
	"Extended copy",
	"Receive copy results",
	"ATA command pass through(16)",
	"Access control in",
	"Access control out",
	/* 0x88 */
	"Read(16)",
	"Memory Export Out(16)",
	"Write(16)",
	"ORWrite",
	"Read attributes",
	"Write attributes",
	"Write and verify(16)",
	"Verify(16)",
	/* 0x90 */
	"Pre-fetch(16)",
	"Synchronize cache(16)",
	"Lock/unlock cache(16)",
	"Write same(16)",
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	/* 0x98 */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	"Service action in(16)",
	"Service action out(16)",
	/* 0xa0 */
	"Report luns",
	"ATA command pass through(12)/Blank",
	"Security protocol in",
	"Maintenance in",
	"Maintenance out",
	"Move medium/play audio(12)",
	"Exchange medium",
	"Move medium attached",
	/* 0xa8 */
	"Read(12)",
	"Play track relative(12)",
	"Write(12)",
	nullptr,
	"Erase(12), Get Performance",
	"Read DVD structure",
	"Write and verify(12)",
	"Verify(12)",
	/* 0xb0 */
	"Search data high(12)",
	"Search data equal(12)",
	"Search data low(12)",
	"Set limits(12)",
	"Read element status attached",
	"Security protocol out",
	"Send volume tag, set streaming",
	"Read defect data(12)",
	/* 0xb8 */
	"Read element status",
	"Read CD msf",
	"Redundancy group (in), Scan",
	"Redundancy group (out), Set cd-rom speed",
	"Spare (in), Play cd",
	"Spare (out), Mechanism status",
	"Volume set (in), Read cd",
	"Volume set (out), Send DVD structure",
};
static_assert(ARRAY_SIZE(cdb_byte0_names) == 0xc0);

// Opcodes whose meaning is in the service action of byte 1.
struct value_name_pair {
	int value;
	const char *name;
};
constexpr value_name_pair maint_in_arr[] = {
	{0x05, "Report identifying information"},
	{0x0a, "Report target port groups"},
	{0x0b, "Report aliases"},
	{0x0c, "Report supported operation codes"},
	{0x0d, "Report supported task management functions"},
	{0x0e, "Report priority"},
	{0x0f, "Report timestamp"},
	{0x10, "Management protocol in"},
};
constexpr value_name_pair maint_out_arr[] = {
	{0x06, "Set identifying information"},
	{0x0a, "Set target port groups"},
	{0x0b, "Change aliases"},
	{0x0e, "Set priority"},
	{0x0f, "Set timestamp"},
	{0x10, "Management protocol out"},
};
constexpr value_name_pair serv_in12_arr[] = {
	{0x01, "Read media serial number"},
};
constexpr value_name_pair serv_in16_arr[] = {
	{0x10, "Read capacity(16)"},
	{0x11, "Read long(16)"},
	{0x12, "Get LBA status"},
};
constexpr value_name_pair serv_out16_arr[] = {
	{0x11, "Write long(16)"},
	{0x1f, "Notify data transfer device(16)"},
};
struct sa_table {
	u8 opcode;
	const value_name_pair *arr;
	unsigned int n;
};
constexpr sa_table sa_tables[] = {
	{0xa3, maint_in_arr, ARRAY_SIZE(maint_in_arr)},
	{0xa4, maint_out_arr, ARRAY_SIZE(maint_out_arr)},
	{0x9e, serv_in16_arr, ARRAY_SIZE(serv_in16_arr)},
	{0x9f, serv_out16_arr, ARRAY_SIZE(serv_out16_arr)},
	{0xab, serv_in12_arr, ARRAY_SIZE(serv_in12_arr)},
};

// The variable-length form carries its length in byte 7; the others have
// the length of their opcode group.
unsigned int cdb_length(const u8 *cdb)
{
	return cdb[0] == 0x7f ? cdb[7] + 8u : COMMAND_SIZE(cdb[0]);
}

// The start of a line about a command: which driver, which device and,
// for block requests, which disk.
void scmd_prefix(const scsi_cmnd *cmd)
{
	const device *dev = &cmd->device->sdev_gendev;
	if (cmd->request && cmd->request->rq_disk)
		printk(KERN_INFO "%s %s: [%s] ", dev_driver_string(dev), dev_name(dev), cmd->request->rq_disk->disk_name);
	else
		printk(KERN_INFO "%s %s: ", dev_driver_string(dev), dev_name(dev));
}

// Bytes in hex, 16 to a line, each line indented under the one before.
void print_hex_lines(const u8 *buf, int len)
{
	for (int k = 0; k < len; k++) {
		if (k % 16 == 0) {
			printk(KERN_CONT "\n");
			printk(KERN_INFO "        ");
		}
		printk(KERN_CONT "%02x ", buf[k]);
	}
	printk(KERN_CONT "\n");
}

// sshdr is left zeroed when the data is not sense data of either format.
void scsi_decode_sense_buffer(const u8 *sense_buffer, int sense_len, scsi_sense_hdr *sshdr)
{
	memset(sshdr, 0, sizeof(*sshdr));
	if (scsi_normalize_sense(sense_buffer, sense_len, sshdr))
		return;
	// Probably sense data from before the two formats: show what there is.
	printk(KERN_CONT "Unrecognized sense data (in hex):");
	print_hex_lines(sense_buffer, sense_len < 32 ? sense_len : 32);
}

void scsi_decode_sense_extras(const u8 *sense_buffer, int sense_len, const scsi_sense_hdr *sshdr)
{
	if (!scsi_sense_valid(sshdr))
		return;
	if (sshdr->response_code >= 0x72) {
		if (!sshdr->additional_length)
			return;
		int len = sshdr->additional_length + 8;
		printk(KERN_CONT "Descriptor sense data with sense descriptors (in hex):");
		print_hex_lines(sense_buffer, len < sense_len ? len : sense_len);
		return;
	}
	if (sense_len < 7)
		return;
	char buf[80];
	int blen = 0;
	if (sense_buffer[0] & 0x80)
		blen = snprintf(buf, sizeof(buf), "Info fld=0x%x", scsi_get_be32(sense_buffer + 3));
	static constexpr struct {
		u8 bit;
		const char *name;
	} marks[] = {{0x80, "FMK"}, {0x40, "EOM"}, {0x20, "ILI"}};
	for (const auto &m : marks) {
		if (!(sense_buffer[2] & m.bit))
			continue;
		blen += snprintf(buf + blen, sizeof(buf) - blen, "%s%s", blen ? ", " : "", m.name);
	}
	if (blen)
		printk(KERN_CONT "%s\n", buf);
}
} // namespace

extern "C" void print_opcode_name(const unsigned char *cdbp, int cdb_len)
{
	u8 op = cdbp[0];
	if (op == 0x7f) {
		int len = cdbp[7] + 8;
		if (len < 10) {
			printk(KERN_CONT "short variable length command, len=%d ext_len=%d", len, cdb_len);
			return;
		}
		printk(KERN_CONT "cdb[0]=0x%x, sa=0x%x", op, (unsigned int)(cdbp[8] << 8 | cdbp[9]));
		if (cdb_len > 0 && len != cdb_len)
			printk(KERN_CONT ", in_cdb_len=%d, ext_len=%d", len, cdb_len);
		return;
	}
	if (op == 0xa9) {
		printk(KERN_CONT "cdb[0]=0x%x, sa=0x%x", op, cdbp[1] & 0x1f);
		return;
	}
	for (const sa_table &t : sa_tables) {
		if (t.opcode != op)
			continue;
		int sa = cdbp[1] & 0x1f;
		for (unsigned int i = 0; i < t.n; i++) {
			if (t.arr[i].value == sa) {
				printk(KERN_CONT "%s", t.arr[i].name);
				return;
			}
		}
		printk(KERN_CONT "cdb[0]=0x%x, sa=0x%x", op, sa);
		return;
	}
	if (op >= 0xc0)
		printk(KERN_CONT "cdb[0]=0x%x (vendor)", op);
	else if (cdb_byte0_names[op])
		printk(KERN_CONT "%s", cdb_byte0_names[op]);
	else
		printk(KERN_CONT "cdb[0]=0x%x (reserved)", op);
}

extern "C" void __scsi_print_command(const unsigned char *cdb)
{
	print_opcode_name(cdb, 0);
	unsigned int len = cdb_length(cdb);
	for (unsigned int k = 0; k < len; k++)
		printk(KERN_CONT " %02x", cdb[k]);
	printk(KERN_CONT "\n");
}

extern "C" void scsi_print_command(scsi_cmnd *cmd)
{
	const device *dev = &cmd->device->sdev_gendev;
	if (cmd->request && cmd->request->rq_disk)
		printk(KERN_INFO "%s %s: [%s] CDB: ", dev_driver_string(dev), dev_name(dev), cmd->request->rq_disk->disk_name);
	else
		printk(KERN_INFO "%s %s: CDB: ", dev_driver_string(dev), dev_name(dev));
	print_opcode_name(cmd->cmnd, cmd->cmd_len);
	printk(KERN_CONT ":");
	for (unsigned int k = 0; k < cmd->cmd_len; k++)
		printk(KERN_CONT " %02x", cmd->cmnd[k]);
	printk(KERN_CONT "\n");
}

extern "C" void __scsi_print_sense(const char *name, const unsigned char *sense_buffer, int sense_len)
{
	scsi_sense_hdr sshdr;
	printk(KERN_INFO "%s: ", name);
	scsi_decode_sense_buffer(sense_buffer, sense_len, &sshdr);
	scsi_show_sense_hdr(&sshdr);
	scsi_decode_sense_extras(sense_buffer, sense_len, &sshdr);
	printk(KERN_INFO "%s: ", name);
	scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

// devclass is the caller's word for the device; the prefix already names it.
extern "C" void scsi_print_sense(const char *devclass, scsi_cmnd *cmd)
{
	(void)devclass;
	scsi_sense_hdr sshdr;
	scmd_prefix(cmd);
	scsi_decode_sense_buffer(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
	scsi_show_sense_hdr(&sshdr);
	scsi_decode_sense_extras(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
	scmd_prefix(cmd);
	scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

extern "C" void scsi_cmd_print_sense_hdr(scsi_cmnd *cmd, const char *desc, const scsi_sense_hdr *sshdr)
{
	scmd_prefix(cmd);
	printk(KERN_CONT "%s: ", desc);
	scsi_show_sense_hdr(sshdr);
	scmd_prefix(cmd);
	printk(KERN_CONT "%s: ", desc);
	scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

extern "C" void scsi_show_extd_sense(unsigned char asc, unsigned char ascq)
{
	const char *text = scsi_extd_sense_format(asc, ascq);
	if (text) {
		if (strstr(text, "%x")) {
			// The text is one of our own tables, with one number to fill in.
			char buf[80];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
			snprintf(buf, sizeof(buf), text, ascq);
#pragma GCC diagnostic pop
			printk(KERN_CONT "Add. Sense: %s", buf);
		} else {
			printk(KERN_CONT "Add. Sense: %s", text);
		}
	} else if (asc >= 0x80) {
		printk(KERN_CONT "<<vendor>> ASC=0x%x ASCQ=0x%x", asc, ascq);
	} else if (ascq >= 0x80) {
		printk(KERN_CONT "ASC=0x%x <<vendor>> ASCQ=0x%x", asc, ascq);
	} else {
		printk(KERN_CONT "ASC=0x%x ASCQ=0x%x", asc, ascq);
	}
	printk(KERN_CONT "\n");
}

extern "C" void scsi_show_sense_hdr(const scsi_sense_hdr *sshdr)
{
	const char *key = scsi_sense_key_string(sshdr->sense_key);
	if (key)
		printk(KERN_CONT "Sense Key : %s ", key);
	else
		printk(KERN_CONT "Sense Key : 0x%x ", sshdr->sense_key);
	printk(KERN_CONT "%s", scsi_sense_is_deferred(sshdr) ? "[deferred] " : "[current] ");
	if (sshdr->response_code >= 0x72)
		printk(KERN_CONT "[descriptor]");
	printk(KERN_CONT "\n");
}

extern "C" void scsi_print_sense_hdr(const char *name, const scsi_sense_hdr *sshdr)
{
	printk(KERN_INFO "%s: ", name);
	scsi_show_sense_hdr(sshdr);
	printk(KERN_INFO "%s: ", name);
	scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

extern "C" void scsi_show_result(int result)
{
	unsigned int hb = host_byte(result), db = driver_byte(result);
	printk(KERN_CONT "Result: hostbyte=%s driverbyte=%s\n", hb < ARRAY_SIZE(hostbyte_table) ? hostbyte_table[hb] : "invalid",
	       db < ARRAY_SIZE(driverbyte_table) ? driverbyte_table[db] : "invalid");
}

extern "C" void scsi_print_result(scsi_cmnd *cmd)
{
	scmd_prefix(cmd);
	scsi_show_result(cmd->result);
}

// The midlayer's own trace of each command, by the queueing (bits 9-11)
// and completion (bits 12-14) fields of scsi_logging_level.
extern "C" void scsi_log_send(scsi_cmnd *cmd)
{
	unsigned int level = scsi_log_level(SCSI_LOG_MLQUEUE);
	if (level <= 1)
		return;
	scmd_prefix(cmd);
	printk(KERN_CONT "Send: ");
	if (level > 2)
		printk(KERN_CONT "0x%p ", cmd);
	printk(KERN_CONT "\n");
	scsi_print_command(cmd);
	if (level > 3)
		printk(KERN_INFO "buffer = 0x%p, bufflen = %d, queuecommand 0x%p\n", cmd->sdb.table.sgl,
		       (int)cmd->sdb.length, cmd->device->host ? (void *)cmd->device->host->hostt->queuecommand : nullptr);
}

extern "C" void scsi_log_completion(scsi_cmnd *cmd, int disposition)
{
	unsigned int level = scsi_log_level(SCSI_LOG_MLCOMPLETE);
	if (!level || (level == 1 && !cmd->result && disposition == SUCCESS))
		return;
	scmd_prefix(cmd);
	printk(KERN_CONT "Done: ");
	if (level > 2)
		printk(KERN_CONT "0x%p ", cmd);
	const char *name = "UNKNOWN";
	switch (disposition) {
	case SUCCESS:
		name = "SUCCESS";
		break;
	case NEEDS_RETRY:
		name = "RETRY";
		break;
	case FAILED:
		name = "FAILED";
		break;
	case ADD_TO_MLQUEUE:
		name = "MLQUEUE";
		break;
	case TIMEOUT_ERROR:
		name = "TIMEOUT";
		break;
	}
	printk(KERN_CONT "%s\n", name);
	scsi_print_result(cmd);
	scsi_print_command(cmd);
	if (cmd->result & 0x02)
		scsi_print_sense("", cmd);
	if (level > 3 && cmd->device->host) {
		Scsi_Host *shost = cmd->device->host;
		unsigned int busy, failed;
		{
			spin_guard_irqsave g(shost->host_lock);
			busy = shost->host_busy;
			failed = shost->host_failed;
		}
		scmd_prefix(cmd);
		printk(KERN_CONT "scsi host busy %d failed %d\n", (int)busy, (int)failed);
	}
}

extern "C" void scsi_print_status(unsigned char status)
{
	const char *name = "Unknown status";
	for (const status_name &s : status_names)
		if (s.value == status)
			name = s.name;
	printk(KERN_INFO "%s", name);
}
