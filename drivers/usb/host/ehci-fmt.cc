// One-line renderings of the EHCI status, command and port registers, for
// the log and the registers debug file.
#include "drivers/usb/host/ehci.h"
#include "vorix/printk.h"

// Turns raw EHCI register values into single text lines and returns the length written, touching
// no hardware and keeping no state. The status, command, interrupt and port formatters assume a
// buffer of EHCI_FMT_LEN bytes, while the parameter formatters take its size. An empty label also
// drops the space after it, which the registers file relies on.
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

// With an empty label, 0x010001 reads: command 010001 (park)=0 ithresh=1 period=1024 RUN. The
// parentheses mean parking is off, whatever count follows.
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

// Two flags are named when their bit is clear: ordered for bit 7 and !ppc for bit 4. So 0x103206
// gives dbg=1 cc=3 pcc=2 ordered !ppc ports=6.
int ehci_format_hcs_params(char *buf, size_t size, const char *label, u32 params)
{
	return scnprintf(buf, size, "%s hcs_params 0x%x dbg=%d%s cc=%d pcc=%d%s%s ports=%d", label, params,
			 (params >> 20) & 0xf, (params & (1 << 16)) ? " ind" : "", (params >> 12) & 0xf,
			 (params >> 8) & 0xf, (params & (1 << 7)) ? "" : " ordered", (params & (1 << 4)) ? "" : " !ppc",
			 params & 0xf);
}

// Two ports share a byte, the even index in the high half: bytes 0x12 0x30 with three ports print
// 1 2 3. route must hold a half byte per port. ehci_setup calls this only when bit 7 of the
// hcs_params is set.
int ehci_format_portroute(char *buf, size_t size, const char *label, const u8 *route, unsigned int ports)
{
	int n = scnprintf(buf, size, "%s portroute ", label);
	for (unsigned int i = 0; i < ports; i++) {
		unsigned int nibble = (i & 1) ? route[i / 2] & 0xf : route[i / 2] >> 4;
		n += scnprintf(buf + n, size - (size_t)n, "%d ", nibble);
	}
	return n;
}

int ehci_format_hcc_params(char *buf, size_t size, const char *label, u32 params)
{
	const char *frames = (params & (1 << 1)) ? "256/512/1024" : "1024";
	const char *park = (params & (1 << 2)) ? " park" : "";
	const char *addr = (params & 1) ? " 64 bit addr" : "";
	// Bit 7 means a whole frame may be cached, which makes the threshold in bits 4 to 6
	// meaningless; otherwise 0x16 gives thresh 1 uframes 256/512/1024 park.
	if (params & (1 << 7))
		return scnprintf(buf, size, "%s hcc_params %04x caching frame %s%s%s", label, params, frames, park, addr);
	return scnprintf(buf, size, "%s hcc_params %04x thresh %d uframes %s%s%s", label, params, (params >> 4) & 7,
			 frames, park, addr);
}
