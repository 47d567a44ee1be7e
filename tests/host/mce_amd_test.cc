// AMD machine-check decoding over status values: the summary line, each
// bank's explanation, the error-code line and the northbridge hook.
#include <gtest/gtest.h>
#include <string>

#include "asm/cpuinfo.h"
#include "asm/mce_abi.h"
#include "host_support.h"
#include "vorix/mce_amd.h"
#include "vorix/notifier.h"

// Builds machine-check status words by hand, passes them to the AMD decoder and compares the
// captured log text. decode() sets the processor identity the decoder reads, clears the log, makes
// the call and returns what was printed. A table covers the banks and error codes, and separate
// tests cover the summary line, silence during an exception, GART filtering, core numbers and the
// bus-error hook. The exception counter, the oops flag, the GART switch and the hook are globals,
// so a test that changes one affects those after it unless it puts it back.
atomic_t mce_entry;
extern "C" {
extern int oops_in_progress;
x86_cpuinfo boot_cpu_data;
atomic_notifier_head x86_mce_decoder_chain;
// Registers nothing, since the tests call amd_decode_mce() directly.
int atomic_notifier_chain_register(atomic_notifier_head *, notifier_block *) { return 0; }
// Processor 3 is on node 1 and the others on node 0, so a test can tell that the node comes from
// the record's ext_cpu.
int amd_get_nb_id(int cpu) { return cpu == 3 ? 1 : 0; }
}

namespace {
constexpr u64 UC = 1ULL << 61, EN = 1ULL << 60, MISCV = 1ULL << 59, ADDRV = 1ULL << 58, PCC = 1ULL << 57;
constexpr u64 SCRUB = 1ULL << 40;

// Places the two-bit ECC kind at bits 45 and 46. Kind 1 is reported as UECC and 2 as CECC; with
// both bits set, UECC wins.
u64 ecc(unsigned kind) { return (u64)kind << 45; }
// The extended code starts at bit 16, just above the 16-bit error code: xec(1) | 0x0011 is
// 0x10011.
u64 xec(unsigned x) { return (u64)x << 16; }

std::string decode(u8 bank, u64 status, u8 family = 0x10, u8 model = 2, unsigned cpu = 0)
{
	boot_cpu_data.vendor = X86_VENDOR_AMD;
	boot_cpu_data.family = family;
	boot_cpu_data.model = model;
	mce_record m = {};
	m.bank = bank;
	m.status = status;
	m.ext_cpu = cpu;
	// Throws away earlier output, so that the returned text belongs to this record alone.
	host_log_take();
	// The record goes on to the log after the decoder.
	EXPECT_EQ(amd_decode_mce(nullptr, 0, &m), NOTIFY_OK);
	return host_log_take();
}

// One status word and a piece of text its decoding must contain. The match is by substring, so a
// row can check the bank's line or the error-code line alone.
struct Case {
	const char *what;
	u8 bank;
	u64 status;
	u8 family;
	const char *want;
};

const Case cases[] = {
	{"scrub whatever the code", 0, SCRUB | 0x0800, 0x10, "<0> Data Cache Error<c> during Data Scrub.\n"},
	{"DC TLB multimatch", 0, xec(1) | 0x0011, 0x10, "<c>: L1 TLB multimatch.\n"},
	{"DC TLB parity", 0, 0x0012, 0x10, "<c>: L2 TLB parity error.\n"},
	{"DC data/tag", 0, 0x0135, 0x10, "<c>: Data/Tag data read error.\n"},
	{"DC linefill from L2", 0, 0x0132, 0x10, "<c> during L1 linefill from L2.\n"},
	{"DC bus on 0Fh", 0, 0x0800, 0x0f, "<c> during system linefill.\n"},
	{"DC bus on 10h", 0, 0x0800, 0x10, "<4>Corrupted DC MCE info?\n"},
	{"DC other xec", 0, xec(2) | 0x0135, 0x10, "<4>Corrupted DC MCE info?\n"},
	{"IC multimatch", 1, xec(1) | 0x0011, 0x10, "<0> Instruction Cache Error<c>: L1 TLB multimatch.\n"},
	{"IC TLB parity", 1, 0x0010, 0x10, "<c>: L0 TLB Parity error.\n"},
	{"IC bus 0Fh with address", 1, ADDRV | 0x0800, 0x0f, "<c> during system linefill.\n"},
	{"IC bus 10h", 1, ADDRV | 0x0800, 0x10, "<c> during attempted NB data read.\n"},
	{"IC linefill", 1, 0x0102, 0x10, "<c> during a linefill from L2.\n"},
	{"IC data load", 1, 0x0151, 0x10, "<c>: Parity error during data load.\n"},
	{"IC copyback", 1, 0x0171, 0x10, "<c>: Copyback Parity/Victim error.\n"},
	{"IC snoop", 1, 0x0181, 0x10, "<c>: Tag Snoop error.\n"},
	{"IC other RRRR", 1, 0x0111, 0x10, "<4>Corrupted IC MCE info?\n"},
	{"BU write buffers", 2, xec(1), 0x10, "<0> Bus Unit Error<c> in the write data buffers.\n"},
	{"BU victim buffers", 2, xec(3), 0x10, "<c> in the victim data buffers.\n"},
	{"BU L2 tags", 2, xec(2) | 0x0120, 0x10, "<c>: generic write error in the L2 cache tags.\n"},
	{"BU PDC", 2, 0x0014, 0x10, "<c>: data error in a Page Descriptor Cache or Guest TLB.\n"},
	{"BU NB read", 2, 0x0830, 0x10, "<c>: data read/ECC error in data read from NB: local node originated (SRC).\n"},
	{"BU copyback", 2, 0x0170, 0x10, "<c>: evict error during data copyback.\n"},
	{"BU L2 access", 2, 0x0110, 0x10, "<c>: generic read parity/ECC error during data access from L2.\n"},
	{"BU other", 2, 0x0130, 0x10, "<4>Corrupted BU MCE info?\n"},
	{"LS data write", 3, 0x0840, 0x10, "<0> Load Store Error<c> during data write.\n"},
	{"LS other", 3, 0x0850, 0x10, "<4>Corrupted LS MCE info?\n"},
	{"FR watchdog", 5, 0x0F0F, 0x10, "<0> FR Error: CPU Watchdog timer expire.\n"},
	{"FR other", 5, 0x0F0E, 0x10, "<4>Corrupted FR MCE info?\n"},
	{"NB probe filter", 4, xec(0x1F) | 0x0800, 0x10, "<0>Probe Filter error.\n"},
	{"NB reserved code", 4, xec(0x1A) | 0x0800, 0x10, "<0>Res 0x10A error.\n"},
	{"memory error code line", 0, 0x0135, 0x10, "<0> Transaction: data read, Type: data, Cache Level: L1"},
	{"bus error code line", 3, 0x0840, 0x10,
	 "<0> Transaction type: data write(mem access), no timeout, Cache Level: L0, Participating Processor: local "
	 "node originated (SRC)\n"},
	{"unknown code", 6, 0x0001, 0x10, "<4>Huh? Unknown MCE error 0x1\n"},
};

TEST(AmdMceDecode, BankLinesAndErrorCodes)
{
	// Set explicitly because the switch outlives a test. The TLB rows look at the bank's line,
	// which is printed with the switch off too.
	amd_report_gart_errors(false);
	for (const Case &c : cases) {
		std::string out = decode(c.bank, c.status, c.family);
		EXPECT_NE(out.find(c.want), std::string::npos) << c.what << ":\n" << out;
	}
}

TEST(AmdMceDecode, StatusSummary)
{
	std::string out = decode(6, UC | EN | MISCV | PCC | ecc(1) | 0x0001);
	// Position 0 is required, so the summary must come before all other output.
	EXPECT_EQ(out.find("<0>MC6_STATUS: <c>Uncorrected error, report: yes, MiscV: valid, CPU context corrupt: yes"
			   "<c>, UECC Error<c>\n"),
		  0u)
		<< out;
	out = decode(2, ecc(2) | xec(1));
	EXPECT_EQ(out.find("<0>MC2_STATUS: <c>Corrected error, report: no, MiscV: invalid, CPU context corrupt: no"
			   "<c>, CECC Error<c>\n"),
		  0u)
		<< out;
	out = decode(2, xec(1));
	EXPECT_EQ(out.find("ECC Error"), std::string::npos) << out;
	// Each flag reads its own bit.
	out = decode(6, EN | 0x0001);
	EXPECT_EQ(out.find("<0>MC6_STATUS: <c>Corrected error, report: yes, MiscV: invalid, CPU context corrupt: no<c>\n"),
		  0u)
		<< out;
	out = decode(6, UC | MISCV | ecc(3) | 0x0001);
	EXPECT_EQ(out.find("<0>MC6_STATUS: <c>Uncorrected error, report: no, MiscV: valid, CPU context corrupt: no"
			   "<c>, UECC Error<c>\n"),
		  0u)
		<< out;
}

TEST(AmdMceDecode, SilentInsideTheExceptionUntilItPanics)
{
	// A nonzero mce_entry means the exception handler is running, and the decoder then prints
	// nothing unless oops_in_progress is set as well.
	atomic_set(&mce_entry, 1);
	EXPECT_EQ(decode(5, 0x0F0F), "");
	oops_in_progress = 1;
	EXPECT_NE(decode(5, 0x0F0F).find("CPU Watchdog timer expire"), std::string::npos);
	oops_in_progress = 0;
	atomic_set(&mce_entry, 0);
	EXPECT_NE(decode(5, 0x0F0F).find("CPU Watchdog timer expire"), std::string::npos);
}

TEST(AmdMceDecode, GartErrorsOnlyWhenAsked)
{
	amd_report_gart_errors(false);
	// 0x0010 is a TLB code. With reporting off, the northbridge lines still appear but the
	// transaction line is left out.
	std::string out = decode(4, 0x0010);
	EXPECT_NE(out.find("<0> Northbridge Error, node 0"), std::string::npos) << out;
	EXPECT_NE(out.find("<0>K8 ECC error.\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Transaction"), std::string::npos) << out;
	amd_report_gart_errors(true);
	out = decode(4, 0x0010);
	EXPECT_NE(out.find("<0> Transaction: instruction, Cache Level L0\n"), std::string::npos) << out;
	amd_report_gart_errors(false);
}

TEST(AmdMceDecode, NorthbridgeCore)
{
	// Family 0Fh: the highest associated core.
	std::string out = decode(4, (0x5ULL << 32) | 0x0800, 0x0f);
	EXPECT_NE(out.find("<0> Northbridge Error, node 0<c>, core: 2<c>\n"), std::string::npos) << out;
	// Processor 3 gives node 1, and an empty core mask leaves out the core text.
	out = decode(4, 0x0800, 0x0f, 2, 3);
	EXPECT_NE(out.find("<0> Northbridge Error, node 1<c>\n"), std::string::npos) << out;
	// Family 10h after model 8: the core field, only when marked valid.
	out = decode(4, ((u64)(K8_NBSH_ERR_CPU_VAL | 0x3) << 32) | 0x0800, 0x10, 9);
	EXPECT_NE(out.find("<c>, core: 3\n"), std::string::npos) << out;
	out = decode(4, (0x3ULL << 32) | 0x0800, 0x10, 9);
	// Without the valid bit no core is printed, not even a line end, so the next message follows
	// the node number directly.
	EXPECT_NE(out.find("node 0<0>"), std::string::npos) << out;
}

// These keep what the hook last received; the call count is compared with absolute values.
int decoder_calls;
int decoder_node;
u32 decoder_nbsl;
void bus_decoder(int node, err_regs *regs)
{
	decoder_calls++;
	decoder_node = node;
	decoder_nbsl = regs->nbsl;
}
void other_decoder(int, err_regs *) {}

TEST(AmdMceDecode, BusDecoderHook)
{
	amd_register_ecc_decoder(bus_decoder);
	decode(4, xec(8) | 0x0800, 0x10, 2, 3);
	EXPECT_EQ(decoder_calls, 1);
	EXPECT_EQ(decoder_node, 1);
	EXPECT_EQ(decoder_nbsl, (u32)(xec(8) | 0x0800));
	// Only bus errors go to the hook.
	decode(4, 0x0135);
	EXPECT_EQ(decoder_calls, 1);
	err_regs regs = {};
	regs.nbsl = 0x0800;
	// With the last argument zero the hook is not called, even though 0x0800 is a bus error.
	amd_decode_nb_mce(0, &regs, 0);
	EXPECT_EQ(decoder_calls, 1);
	host_log_take();
	amd_unregister_ecc_decoder(other_decoder);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	// Unregistering a function that was not the registered one warns but still removes the hook,
	// so this bus error leaves the count at 1.
	decode(4, 0x0800);
	EXPECT_EQ(decoder_calls, 1);
}
} // namespace
