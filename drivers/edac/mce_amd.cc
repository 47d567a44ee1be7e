// Decoding of machine-check records on AMD processors of family 0Fh and
// later: the status summary, a bank-specific line and the error code.
#include "vorix/mce_amd.h"
#include "asm/cpuinfo.h"
#include "asm/mce.h"
#include "asm/mce_abi.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/console.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"

// Counts the processors inside the machine-check exception handler.
extern atomic_t mce_entry;

// Affects only the closing "Transaction" line for TLB codes; the status summary and the bank's own
// line are printed either way.
static bool report_gart_errors;
static nb_bus_decoder_fn nb_bus_decoder;

extern "C" void amd_report_gart_errors(bool v) { report_gart_errors = v; }
EXPORT_SYMBOL_GPL(amd_report_gart_errors);

// There is one slot and no list, so registering a decoder replaces the one before it.
extern "C" void amd_register_ecc_decoder(nb_bus_decoder_fn f) { nb_bus_decoder = f; }
EXPORT_SYMBOL_GPL(amd_register_ecc_decoder);

// Clears the slot even when f is not the registered decoder, after a warning. With an empty slot
// it does nothing.
extern "C" void amd_unregister_ecc_decoder(nb_bus_decoder_fn f)
{
	if (nb_bus_decoder) {
		WARN_ON_AT(nb_bus_decoder != f, "drivers/edac/mce_amd.cc", __LINE__);
		nb_bus_decoder = nullptr;
	}
}
EXPORT_SYMBOL_GPL(amd_unregister_ecc_decoder);

// These tables are indexed by bit fields of the error code, so order and length must match the
// fields: each value a field can take needs an entry, hence the reserved ones.
const char *const tt_msgs[] = {"instruction", "data", "generic", "reserved"};
EXPORT_SYMBOL_GPL(tt_msgs);
const char *const ll_msgs[] = {"L0", "L1", "L2", "L3/generic"};
EXPORT_SYMBOL_GPL(ll_msgs);
const char *const rrrr_msgs[] = {
	"generic", "generic read", "generic write", "data read", "data write", "inst fetch", "prefetch", "evict", "snoop",
	"reserved RRRR= 9", "reserved RRRR= 10", "reserved RRRR= 11", "reserved RRRR= 12", "reserved RRRR= 13",
	"reserved RRRR= 14", "reserved RRRR= 15"};
EXPORT_SYMBOL_GPL(rrrr_msgs);
const char *const pp_msgs[] = {"local node originated (SRC)", "local node responded to request (RES)",
			       "local node observed as 3rd party (OBS)", "generic"};
EXPORT_SYMBOL_GPL(pp_msgs);
const char *const to_msgs[] = {"no timeout", "timed out"};
EXPORT_SYMBOL_GPL(to_msgs);
const char *const ii_msgs[] = {"mem access", "reserved", "i/o access", "generic"};
EXPORT_SYMBOL_GPL(ii_msgs);
// Indexed by an extended code masked with 0x1f, so all 32 entries are needed: 8 gives the ChipKill
// text and 0x1c the one for L3 cache data.
const char *const ext_msgs[] = {
	"K8 ECC error",
	"CRC error on link",
	"Sync error packets on link",
	"Master Abort during link operation",
	"Target Abort during link operation",
	"Invalid GART PTE entry during table walk",
	"Unsupported atomic RMW command received",
	"WDT error: NB transaction timeout",
	"ECC/ChipKill ECC error",
	"SVM DEV Error",
	"Link Data error",
	"Link/L3/Probe Filter Protocol error",
	"NB Internal Arrays Parity error",
	"DRAM Address/Control Parity error",
	"Link Transmission error",
	"GART/DEV Table Walk Data error",
	"Res 0x100 error",
	"Res 0x101 error",
	"Res 0x102 error",
	"Res 0x103 error",
	"Res 0x104 error",
	"Res 0x105 error",
	"Res 0x106 error",
	"Res 0x107 error",
	"Res 0x108 error",
	"Res 0x109 error",
	"Res 0x10A error",
	"Res 0x10B error",
	"ECC error in L3 Cache Data",
	"L3 Cache Tag error",
	"L3 Cache LRU Parity error",
	"Probe Filter error",
};
EXPORT_SYMBOL_GPL(ext_msgs);

// Each recognised case finishes the line and returns. Reaching the end means that the extended
// code and the error code do not fit together, as with an xec of 2. The decoders for banks 1 and 2
// end in the same kind of warning.
static void amd_decode_dc_mce(u64 mc0_status)
{
	u32 ec = EC(mc0_status), xec = XEC(mc0_status, 0xf);

	printk(KERN_EMERG " Data Cache Error");
	if (xec == 1 && TLB_ERROR(ec)) {
		printk(KERN_CONT ": %s TLB multimatch.\n", LL_MSG(ec));
		return;
	}
	if (xec == 0) {
		// The scrub bit is tested before the kind of error, so with xec 0 it decides the text
		// whatever the error code says.
		if (mc0_status & (1ULL << 40)) {
			printk(KERN_CONT " during Data Scrub.\n");
			return;
		}
		if (TLB_ERROR(ec)) {
			printk(KERN_CONT ": %s TLB parity error.\n", LL_MSG(ec));
			return;
		}
		if (MEM_ERROR(ec)) {
			if (LL(ec) == 1 && TT(ec) == 1) {
				printk(KERN_CONT ": Data/Tag %s error.\n", RRRR_MSG(ec));
				return;
			}
			// Level 2 is accepted only for a data read, RRRR 3; a data write, RRRR 4, falls
			// through to the warning.
			if (LL(ec) == 2 && RRRR(ec) == 3) {
				printk(KERN_CONT " during L1 linefill from L2.\n");
				return;
			}
		} else if (BUS_ERROR(ec) && boot_cpu_data.family == 0xf) {
			printk(KERN_CONT " during system linefill.\n");
			return;
		}
	}
	printk(KERN_WARNING "Corrupted DC MCE info?\n");
}

static void amd_decode_ic_mce(u64 mc1_status)
{
	u32 ec = EC(mc1_status), xec = XEC(mc1_status, 0xf);

	printk(KERN_EMERG " Instruction Cache Error");
	if (xec == 1 && TLB_ERROR(ec)) {
		printk(KERN_CONT ": %s TLB multimatch.\n", LL_MSG(ec));
		return;
	}
	if (xec == 0) {
		if (TLB_ERROR(ec)) {
			printk(KERN_CONT ": %s TLB Parity error.\n", LL_MSG(ec));
			return;
		}
		if (BUS_ERROR(ec)) {
			// Bit 58 counts only on family 0Fh; on later families each bus error gets the NB data
			// read text.
			if (boot_cpu_data.family == 0xf && (mc1_status & (1ULL << 58)))
				printk(KERN_CONT " during system linefill.\n");
			else
				printk(KERN_CONT " during attempted NB data read.\n");
			return;
		}
		if (MEM_ERROR(ec)) {
			if (LL(ec) == 0x2) {
				printk(KERN_CONT " during a linefill from L2.\n");
				return;
			}
			if (LL(ec) == 0x1) {
				// An instruction fetch, an evict and a snoop are known here; other types leave the
				// switch and end at the warning.
				switch (RRRR(ec)) {
				case 0x5:
					printk(KERN_CONT ": Parity error during data load.\n");
					return;
				case 0x7:
					printk(KERN_CONT ": Copyback Parity/Victim error.\n");
					return;
				case 0x8:
					printk(KERN_CONT ": Tag Snoop error.\n");
					return;
				}
			} else {
				// Levels 0 and 3 add nothing.
				return;
			}
		}
	}
	printk(KERN_WARNING "Corrupted IC MCE info?\n");
}

static void amd_decode_bu_mce(u64 mc2_status)
{
	u32 ec = EC(mc2_status), xec = XEC(mc2_status, 0xf);

	printk(KERN_EMERG " Bus Unit Error");
	// Extended codes 1 and 3 settle the case alone, 2 also needs a memory error code, and 0 is
	// split further by the kind of error code.
	if (xec == 0x1) {
		printk(KERN_CONT " in the write data buffers.\n");
		return;
	}
	if (xec == 0x3) {
		printk(KERN_CONT " in the victim data buffers.\n");
		return;
	}
	if (xec == 0x2 && MEM_ERROR(ec)) {
		printk(KERN_CONT ": %s error in the L2 cache tags.\n", RRRR_MSG(ec));
		return;
	}
	if (xec == 0x0) {
		if (TLB_ERROR(ec)) {
			printk(KERN_CONT ": %s error in a Page Descriptor Cache or Guest TLB.\n", TT_MSG(ec));
			return;
		}
		if (BUS_ERROR(ec)) {
			printk(KERN_CONT ": %s/ECC error in data read from NB: %s.\n", RRRR_MSG(ec), PP_MSG(ec));
			return;
		}
		if (MEM_ERROR(ec)) {
			u8 r4 = RRRR(ec);
			// Evicts, snoops and the reserved values above them count as copyback, and the generic
			// types 0 and 1 as L2 access. Types 2 to 6 match neither and end at the warning.
			if (r4 >= 0x7) {
				printk(KERN_CONT ": %s error during data copyback.\n", RRRR_MSG(ec));
				return;
			}
			if (r4 <= 0x1) {
				printk(KERN_CONT ": %s parity/ECC error during data access from L2.\n", RRRR_MSG(ec));
				return;
			}
		}
	}
	printk(KERN_WARNING "Corrupted BU MCE info?\n");
}

static void amd_decode_ls_mce(u64 mc3_status)
{
	u32 ec = EC(mc3_status), xec = XEC(mc3_status, 0xf);

	printk(KERN_EMERG " Load Store Error");
	if (xec == 0x0) {
		// With xec 0 only a bus error that reads or writes data, RRRR 3 or 4, is accepted.
		u8 rrrr = RRRR(ec);
		if (!BUS_ERROR(ec) || (rrrr != 0x3 && rrrr != 0x4))
			printk(KERN_WARNING "Corrupted LS MCE info?\n");
		else
			printk(KERN_CONT " during %s.\n", RRRR_MSG(ec));
	}
}

// regs holds the status and address as 32-bit halves. A zero handle_errors suppresses the
// registered bus decoder as well as the printing.
extern "C" void amd_decode_nb_mce(int node_id, err_regs *regs, int handle_errors)
{
	u32 ec = EC(regs->nbsl);

	if (!handle_errors)
		return;
	printk(KERN_EMERG " Northbridge Error, node %d", node_id);
	// The low four bits of nbsh have two meanings. In the first branch they are a core number,
	// used only if K8_NBSH_ERR_CPU_VAL is set; in the second they are a mask with one bit per
	// core. A mask of 0x4 gives fls() 3 and so core 2. With several bits set the highest core is
	// named, and an empty mask names none.
	if (boot_cpu_data.family == 0x10 && boot_cpu_data.model > 8) {
		if (regs->nbsh & K8_NBSH_ERR_CPU_VAL)
			printk(KERN_CONT ", core: %u\n", (u8)(regs->nbsh & 0xf));
	} else {
		u8 assoc_cpus = regs->nbsh & 0xf;
		if (assoc_cpus > 0)
			printk(KERN_CONT ", core: %d", fls(assoc_cpus) - 1);
		printk(KERN_CONT "\n");
	}
	printk(KERN_EMERG "%s.\n", ext_msgs[XEC(regs->nbsl, 0x1f)]);
	// Only bus errors reach the registered decoder, which gets the raw registers to work out more.
	if (BUS_ERROR(ec) && nb_bus_decoder)
		nb_bus_decoder(node_id, regs);
}
EXPORT_SYMBOL_GPL(amd_decode_nb_mce);

static void amd_decode_fr_mce(u64 mc5_status)
{
	if (EC(mc5_status) == 0x0F0F)
		printk(KERN_EMERG " FR Error: CPU Watchdog timer expire.\n");
	else
		printk(KERN_WARNING "Corrupted FR MCE info?\n");
}

// A memory code of 0x0136, for example, has RRRR 3, TT 1 and LL 2, and is printed as a data read
// of type data at level L2.
static inline void amd_decode_err_code(unsigned int ec)
{
	if (TLB_ERROR(ec)) {
		// GART TLB errors are reported only when asked for.
		if (!report_gart_errors)
			return;
		printk(KERN_EMERG " Transaction: %s, Cache Level %s\n", TT_MSG(ec), LL_MSG(ec));
	} else if (MEM_ERROR(ec)) {
		printk(KERN_EMERG " Transaction: %s, Type: %s, Cache Level: %s", RRRR_MSG(ec), TT_MSG(ec), LL_MSG(ec));
	} else if (BUS_ERROR(ec)) {
		printk(KERN_EMERG " Transaction type: %s(%s), %s, Cache Level: %s, Participating Processor: %s\n",
		       RRRR_MSG(ec), II_MSG(ec), TO_MSG(ec), LL_MSG(ec), PP_MSG(ec));
	} else {
		printk(KERN_WARNING "Huh? Unknown MCE error 0x%x\n", ec);
	}
}

// Inside the exception handler the code it interrupted may hold the
// console's locks; printing is safe there only once the handler prepares
// its panic and busts them. Records logged there are decoded then.
static bool may_print(void) { return !atomic_read(&mce_entry) || oops_in_progress; }

extern "C" int amd_decode_mce(notifier_block *, unsigned long, void *data)
{
	mce_record *m = (mce_record *)data;
	err_regs regs;
	int ecc;

	if (!may_print())
		return NOTIFY_OK;

	printk(KERN_EMERG "MC%d_STATUS: ", m->bank);
	printk(KERN_CONT "%sorrected error, report: %s, MiscV: %svalid, CPU context corrupt: %s",
	       ((m->status >> 61) & 1) ? "Unc" : "C", ((m->status >> 60) & 1) ? "yes" : "no",
	       ((m->status >> 59) & 1) ? "" : "in", ((m->status >> 57) & 1) ? "yes" : "no");
	// Bits 45 and 46 form a number from 0 to 3. Bit 46 alone gives 2 and prints "CECC"; 1 and 3
	// print "UECC", so uncorrectable wins when both bits are set.
	ecc = (int)((m->status >> 45) & 0x3);
	if (ecc)
		printk(KERN_CONT ", %sECC Error", ecc == 2 ? "C" : "U");
	printk(KERN_CONT "\n");

	switch (m->bank) {
	case 0:
		amd_decode_dc_mce(m->status);
		break;
	case 1:
		amd_decode_ic_mce(m->status);
		break;
	case 2:
		amd_decode_bu_mce(m->status);
		break;
	case 3:
		amd_decode_ls_mce(m->status);
		break;
	case 4:
		// regs starts uninitialised and goes on to nb_bus_decoder, so nbcfg needs a value too. The
		// 64-bit status and address are split into low and high halves.
		regs.nbcfg = 0;
		regs.nbsl = (u32)m->status;
		regs.nbsh = (u32)(m->status >> 32);
		regs.nbeal = (u32)m->addr;
		regs.nbeah = (u32)(m->addr >> 32);
		amd_decode_nb_mce(amd_get_nb_id((int)m->ext_cpu), &regs, 1);
		break;
	case 5:
		amd_decode_fr_mce(m->status);
		break;
	// Other banks get only the status summary and the general error-code line.
	default:
		break;
	}
	amd_decode_err_code((unsigned int)(m->status & 0xffff));
	// Stopping the chain would also stop the record from reaching the
	// machine-check log, whose readers would lose it.
	return NOTIFY_OK;
}
EXPORT_SYMBOL_GPL(amd_decode_mce);

static notifier_block amd_mce_dec_nb = {.notifier_call = amd_decode_mce, .next = nullptr, .priority = 0};

static int __init mce_amd_init(void)
{
	// On other processors nothing is registered, and 0 is still returned because that is not a
	// failure.
	if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family >= 0xf)
		(void)atomic_notifier_chain_register(&x86_mce_decoder_chain, &amd_mce_dec_nb);
	return 0;
}
early_initcall(mce_amd_init);
