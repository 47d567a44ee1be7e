// Results, status bytes and sense data as kernel log lines. Lines are
// built from several prints: a prefix naming the device, then the parts.
#include "vorix/compiler.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_eh.h"
#include "vorix/string.h"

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
} // namespace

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

extern "C" void scsi_print_status(unsigned char status)
{
	const char *name = "Unknown status";
	for (const status_name &s : status_names)
		if (s.value == status)
			name = s.name;
	printk(KERN_INFO "%s", name);
}
