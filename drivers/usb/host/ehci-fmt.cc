// One-line renderings of the EHCI status, command and port registers, for
// the log and the registers debug file.
#include "drivers/usb/host/ehci.h"
#include "vorix/printk.h"

static const char *sep(const char *label) { return *label ? " " : ""; }

int ehci_format_status(char *buf, const char *label, u32 status)
{
	return scnprintf(buf, EHCI_FMT_LEN, "%s%sstatus %04x%s%s%s%s%s%s%s%s%s%s", label, sep(label), status,
			 (status & STS_ASS) ? " Async" : "", (status & STS_PSS) ? " Periodic" : "",
			 (status & STS_RECL) ? " Recl" : "", (status & STS_HALT) ? " Halt" : "",
			 (status & STS_IAA) ? " IAA" : "", (status & STS_FATAL) ? " FATAL" : "",
			 (status & STS_FLR) ? " FLR" : "", (status & STS_PCD) ? " PCD" : "",
			 (status & STS_ERR) ? " ERR" : "", (status & STS_INT) ? " INT" : "");
}

int ehci_format_intrenable(char *buf, const char *label, u32 enable)
{
	return scnprintf(buf, EHCI_FMT_LEN, "%s%sintrenable %02x%s%s%s%s%s%s", label, sep(label), enable,
			 (enable & STS_IAA) ? " IAA" : "", (enable & STS_FATAL) ? " FATAL" : "",
			 (enable & STS_FLR) ? " FLR" : "", (enable & STS_PCD) ? " PCD" : "",
			 (enable & STS_ERR) ? " ERR" : "", (enable & STS_INT) ? " INT" : "");
}

int ehci_format_command(char *buf, const char *label, u32 command)
{
	static const char *const sizes[] = {"1024", "512", "256", "??"};
	return scnprintf(buf, EHCI_FMT_LEN, "%s%scommand %06x %s=%d ithresh=%d%s%s%s%s period=%s%s %s", label,
			 sep(label), command, (command & CMD_PARK) ? "park" : "(park)", (command >> 8) & 3,
			 (command >> 16) & 0x3f, (command & CMD_LRESET) ? " LReset" : "",
			 (command & CMD_IAAD) ? " IAAD" : "", (command & CMD_ASE) ? " Async" : "",
			 (command & CMD_PSE) ? " Periodic" : "", sizes[(command >> 2) & 3],
			 (command & CMD_RESET) ? " Reset" : "", (command & CMD_RUN) ? "RUN" : "HALT");
}

int ehci_format_port(char *buf, const char *label, int port, u32 status)
{
	static const char *const sig[] = {"se0", "k", "j", "?"};
	return scnprintf(buf, EHCI_FMT_LEN, "%s%sport %d status %06x%s%s sig=%s%s%s%s%s%s%s%s%s%s", label, sep(label),
			 port, status, (status & PORT_POWER) ? " POWER" : "", (status & PORT_OWNER) ? " OWNER" : "",
			 sig[(status >> 10) & 3], (status & PORT_RESET) ? " RESET" : "",
			 (status & PORT_SUSPEND) ? " SUSPEND" : "", (status & PORT_RESUME) ? " RESUME" : "",
			 (status & PORT_OCC) ? " OCC" : "", (status & PORT_OC) ? " OC" : "",
			 (status & PORT_PEC) ? " PEC" : "", (status & PORT_PE) ? " PE" : "",
			 (status & PORT_CSC) ? " CSC" : "", (status & PORT_CONNECT) ? " CONNECT" : "");
}
