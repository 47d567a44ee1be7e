// Transfer masks and modes, their limits for one device, and the PIO/DMA
// cycle timings.
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

// Which device classes may use DMA: 1 disks, 2 packet devices, 4 CompactFlash.
int libata_dma_mask = 7;

namespace {
// One row ties a run of bits in the packed transfer mask to a run of mode numbers: bit shift + n
// stands for mode base + n, for n below bits.
struct xfer_row {
	int shift, bits;
	u8 base;
};
// The loops over this table stop at the first negative shift, so the -1 row must stay last.
constexpr xfer_row ata_xfer_tbl[] = {
	{ATA_SHIFT_PIO, 7, XFER_PIO_0},
	{ATA_SHIFT_MWDMA, 5, XFER_MW_DMA_0},
	{ATA_SHIFT_UDMA, 8, XFER_UDMA_0},
	{-1, 0, 0},
};

// Number of the highest set bit counted from 1, so 0x1f gives 5. Zero is split off because
// __builtin_clzl is undefined for it; the 64 relies on a 64-bit unsigned long.
int fls_long(unsigned long v) { return v ? 64 - __builtin_clzl(v) : 0; }
}

extern "C" {

unsigned long ata_pack_xfermask(unsigned long pio_mask, unsigned long mwdma_mask, unsigned long udma_mask)
{
	// Each field is masked after its shift, so surplus high bits in one argument are dropped and
	// cannot spill into the neighbouring field.
	return ((pio_mask << ATA_SHIFT_PIO) & ATA_MASK_PIO) | ((mwdma_mask << ATA_SHIFT_MWDMA) & ATA_MASK_MWDMA) |
	       ((udma_mask << ATA_SHIFT_UDMA) & ATA_MASK_UDMA);
}

void ata_unpack_xfermask(unsigned long xfer_mask, unsigned long *pio_mask, unsigned long *mwdma_mask,
			 unsigned long *udma_mask)
{
	// A null pointer means the caller does not want that field.
	if (pio_mask)
		*pio_mask = (xfer_mask & ATA_MASK_PIO) >> ATA_SHIFT_PIO;
	if (mwdma_mask)
		*mwdma_mask = (xfer_mask & ATA_MASK_MWDMA) >> ATA_SHIFT_MWDMA;
	if (udma_mask)
		*udma_mask = (xfer_mask & ATA_MASK_UDMA) >> ATA_SHIFT_UDMA;
}

u8 ata_xfer_mask2mode(unsigned long xfer_mask)
{
	// An empty mask makes highbit -1, which matches no row and ends in 0xff, the value callers
	// test for "no mode".
	int highbit = fls_long(xfer_mask) - 1;
	for (const xfer_row *r = ata_xfer_tbl; r->shift >= 0; r++)
		if (highbit >= r->shift && highbit < r->shift + r->bits)
			return (u8)(r->base + highbit - r->shift);
	return 0xff;
}

// Gives the mode and all slower ones of the same kind, not a single bit: 0x42 sets the lowest
// three bits of the UDMA field. A number outside the table gives 0.
unsigned long ata_xfer_mode2mask(u8 xfer_mode)
{
	for (const xfer_row *r = ata_xfer_tbl; r->shift >= 0; r++)
		if (xfer_mode >= r->base && xfer_mode < r->base + r->bits)
			return ((2ul << (r->shift + xfer_mode - r->base)) - 1) & ~((1ul << r->shift) - 1);
	return 0;
}

// The wide argument is compared as it is, so a value above 0xff is not cut down to a valid mode.
// 0xff itself, the "no mode" value, gives -1.
int ata_xfer_mode2shift(unsigned long xfer_mode)
{
	for (const xfer_row *r = ata_xfer_tbl; r->shift >= 0; r++)
		if (xfer_mode >= r->base && xfer_mode < (unsigned long)(r->base + r->bits))
			return r->shift;
	return -1;
}

const char *ata_mode_string(unsigned long xfer_mask)
{
	// Indexed by bit number in the packed mask: seven PIO names, five MWDMA, eight UDMA. The order
	// and the counts must follow the fields of ata_xfer_tbl.
	static const char *const xfer_mode_str[] = {
		"PIO0",	   "PIO1",    "PIO2",	 "PIO3",     "PIO4",	 "PIO5",     "PIO6",
		"MWDMA0",  "MWDMA1",  "MWDMA2",	 "MWDMA3",   "MWDMA4",	 "UDMA/16",  "UDMA/25",
		"UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100", "UDMA/133", "UDMA7",
	};
	int highbit = fls_long(xfer_mask) - 1;
	if (highbit >= 0 && highbit < (int)(sizeof(xfer_mode_str) / sizeof(xfer_mode_str[0])))
		return xfer_mode_str[highbit];
	return "<n/a>";
}

bool ata_id_is_cfa(const u16 *id) { return id[0] == 0x848a || (id[83] & 0xc004) == 0x4004; }

// The signed compare also rejects words with the top bit set: 0xffff, meaning no version reported,
// becomes -1 and fails.
bool ata_id_is_sata(const u16 *id) { return id[93] == 0 && (s16)id[80] > 0x1f; }

unsigned int ata_id_major_version(const u16 *id)
{
	// 0xffff and 0 both mean that no version is reported. Otherwise the highest set bit wins:
	// 0x00fe gives 7.
	if (id[80] == 0xffff)
		return 0;
	for (int v = 14; v >= 1; v--)
		if (id[80] & (1u << v))
			return (unsigned int)v;
	return 0;
}

unsigned long ata_id_xfermask(const u16 *id)
{
	unsigned long pio, mwdma, udma;
	// Bit 1 of word 53 vouches for words 64 to 70. Word 64 adds PIO3 and PIO4 to the three basic
	// modes: a value of 3 gives 0x1f.
	if (id[53] & 0x2) {
		pio = (id[64] & 0x3) << 3 | 0x7;
	} else {
		// The old PIO field: a mode number, not a mask.
		unsigned int mode = id[51] >> 8;
		// Mode 2 becomes 0x7, PIO0 to PIO2. A number above 4 is not believed and leaves PIO0
		// alone.
		pio = mode <= 4 ? (2ul << mode) - 1 : 1;
	}
	mwdma = id[63] & 0x7;
	if (ata_id_is_cfa(id)) {
		// Word 163 holds two 3-bit levels for CompactFlash, PIO below and DMA above. Level 1 adds
		// PIO5 or MWDMA3, level 2 and up also PIO6 or MWDMA4.
		unsigned int pio_adv = id[163] & 0x7, dma_adv = (id[163] >> 3) & 0x7;
		if (pio_adv)
			pio |= 1u << 5;
		if (pio_adv > 1)
			pio |= 1u << 6;
		if (dma_adv)
			mwdma |= 1u << 3;
		if (dma_adv > 1)
			mwdma |= 1u << 4;
	}
	// Word 88 counts only when bit 2 of word 53 declares it valid. Its low byte lists supported
	// modes; the high byte, which tells the selected one, is cut off.
	udma = id[53] & 0x4 ? id[88] & 0xff : 0;
	return ata_pack_xfermask(pio, mwdma, udma);
}

// Nanoseconds, except mode; sorted by mode.
static const ata_timing_rec ata_timing[] = {
	{0x08, 70, 290, 240, 600, 165, 150, 0, 600, 0},
	{0x09, 50, 290, 93, 383, 125, 100, 0, 383, 0},
	{0x0a, 30, 290, 40, 330, 100, 90, 0, 240, 0},
	{0x0b, 30, 80, 70, 180, 80, 70, 0, 180, 0},
	{0x0c, 25, 70, 25, 120, 70, 25, 0, 120, 0},
	{0x0d, 15, 65, 25, 100, 65, 25, 0, 100, 0},
	{0x0e, 10, 55, 20, 80, 55, 20, 0, 80, 0},
	{0x10, 120, 0, 0, 0, 480, 480, 50, 960, 0},
	{0x11, 90, 0, 0, 0, 240, 240, 30, 480, 0},
	{0x12, 60, 0, 0, 0, 120, 120, 20, 240, 0},
	{0x20, 60, 0, 0, 0, 215, 215, 20, 480, 0},
	{0x21, 45, 0, 0, 0, 80, 50, 5, 150, 0},
	{0x22, 25, 0, 0, 0, 70, 25, 5, 120, 0},
	{0x23, 25, 0, 0, 0, 65, 25, 5, 100, 0},
	{0x24, 25, 0, 0, 0, 55, 20, 5, 80, 0},
	{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 120},
	{0x41, 0, 0, 0, 0, 0, 0, 0, 0, 80},
	{0x42, 0, 0, 0, 0, 0, 0, 0, 0, 60},
	{0x43, 0, 0, 0, 0, 0, 0, 0, 0, 45},
	{0x44, 0, 0, 0, 0, 0, 0, 0, 0, 30},
	{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 20},
	{0x46, 0, 0, 0, 0, 0, 0, 0, 0, 15},
	{0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The walk needs the table sorted by mode, and the 0xff entry stops it for any u8. A number
// falling in a gap, such as 0x13, gives null, and so does 0xff itself.
const ata_timing_rec *ata_timing_find_mode(u8 xfer_mode)
{
	const ata_timing_rec *t = ata_timing;
	while (xfer_mode > t->mode)
		t++;
	return xfer_mode == t->mode && t->mode != 0xff ? t : nullptr;
}

// Takes the slower, larger value of each field chosen in what. m may be the same record as a or b,
// since a field is written only after both sides of it are read. The mode field is left alone.
void ata_timing_merge(const ata_timing_rec *a, const ata_timing_rec *b, ata_timing_rec *m, unsigned int what)
{
#define MERGE(bit, f) \
	if (what & bit)   \
		m->f = a->f > b->f ? a->f : b->f;
	MERGE(ATA_TIMING_SETUP, setup)
	MERGE(ATA_TIMING_REG_ACTIVE, reg_active)
	MERGE(ATA_TIMING_REG_RECOVER, reg_recover)
	MERGE(ATA_TIMING_REG_CYCLE, reg_cycle)
	MERGE(ATA_TIMING_ACTIVE, active)
	MERGE(ATA_TIMING_RECOVER, recover)
	MERGE(ATA_TIMING_ACK_HOLD, ack_hold)
	MERGE(ATA_TIMING_CYCLE, cycle)
	MERGE(ATA_TIMING_UDMA, udma)
#undef MERGE
}

// Rounds up to whole clocks, as a shorter phase would break the device's minimum. v is in
// nanoseconds and unit in picoseconds: 70 ns at 30000 gives 3 clocks.
static unsigned short quantize(int v, int unit) { return v ? (unsigned short)((v * 1000 + unit - 1) / unit) : 0; }

static void timing_quantize(const ata_timing_rec *t, ata_timing_rec *q, int T, int UT)
{
	q->setup = quantize(t->setup, T);
	q->reg_active = quantize(t->reg_active, T);
	q->reg_recover = quantize(t->reg_recover, T);
	q->reg_cycle = quantize(t->reg_cycle, T);
	q->active = quantize(t->active, T);
	q->recover = quantize(t->recover, T);
	q->ack_hold = quantize(t->ack_hold, T);
	q->cycle = quantize(t->cycle, T);
	q->udma = quantize(t->udma, UT);
}

// Works in nanoseconds up to the quantizing step and in clocks after it, so each merge must stay
// on its own side. T clocks the ordinary phases and UT the UDMA one, both in picoseconds.
int ata_timing_compute(const ata_device *dev, unsigned short speed, ata_timing_rec *t, int T, int UT)
{
	const u16 *id = dev->id;
	const ata_timing_rec *s = ata_timing_find_mode((u8)speed);
	if (!s || T <= 0 || UT <= 0)
		return -EINVAL;
	*t = *s;
	if (id[53] & 0x2) {
		// The device's own minimum cycles, when it reports them.
		ata_timing_rec p = {};
		// Word 67 is the minimum PIO cycle without flow control and word 68 the one with IORDY,
		// which PIO3 and up use. A word of 0 changes nothing, as the merge keeps the larger table
		// value.
		if (speed >= XFER_PIO_0 && speed < XFER_PIO_0 + 3) {
			p.cycle = p.reg_cycle = id[67];
		} else if (speed >= XFER_PIO_0 + 3 && speed <= XFER_SW_DMA_0) {
			p.cycle = p.reg_cycle = id[68];
		} else if (speed >= XFER_MW_DMA_0 && speed <= XFER_MW_DMA_0 + 2) {
			p.cycle = id[65];
		}
		ata_timing_merge(&p, t, t, ATA_TIMING_CYCLE | ATA_TIMING_REG_CYCLE);
	}
	// timing_quantize does not write mode, so q starts as a full copy to carry it over.
	ata_timing_rec q = *t;
	timing_quantize(t, &q, T, UT);
	*t = q;
	// A DMA mode still moves its command registers in PIO.
	if (speed > XFER_PIO_6 && dev->pio_mode >= XFER_PIO_0 && dev->pio_mode <= XFER_PIO_6) {
		ata_timing_rec p;
		// The recursion goes one level deep, because a PIO speed fails the test above. Its result
		// is already in clocks, like t by now, so the two can be merged.
		if (ata_timing_compute(dev, dev->pio_mode, &p, T, UT) == 0)
			ata_timing_merge(&p, t, t, ATA_TIMING_ALL);
	}
	// Rounding and merging can leave active plus recover short of the cycle; the spare clocks are
	// split between them. PIO0 at T 30000 has 10 + 8 against 20 and becomes 11 + 9.
	if (t->reg_active + t->reg_recover < t->reg_cycle) {
		t->reg_active += (t->reg_cycle - (t->reg_active + t->reg_recover)) / 2;
		t->reg_recover = t->reg_cycle - t->reg_active;
	}
	if (t->active + t->recover < t->cycle) {
		t->active += (t->cycle - (t->active + t->recover)) / 2;
		t->recover = t->cycle - t->active;
	}
	// Rounding up each phase can also overshoot the cycle: PIO6 table values at T 50000 give 2 + 1
	// against 2, so the cycle grows to 3.
	if (t->active + t->recover > t->cycle)
		t->cycle = t->active + t->recover;
	return 0;
}

// Finds the fastest mode whose cycle is no shorter than the one given, in nanoseconds. For PIO,
// 150 passes 180 and stops at 120, giving PIO3; 700 exceeds even PIO0 and gives 0xff.
u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle)
{
	u8 base;
	if (xfer_shift == ATA_SHIFT_PIO)
		base = XFER_PIO_0;
	else if (xfer_shift == ATA_SHIFT_MWDMA)
		base = XFER_MW_DMA_0;
	else if (xfer_shift == ATA_SHIFT_UDMA)
		base = XFER_UDMA_0;
	else
		return 0xff;
	int shift = ata_xfer_mode2shift(base);
	u8 last_mode = 0xff;
	for (const ata_timing_rec *t = ata_timing_find_mode(base); t && t->mode != 0xff; t++) {
		// The timing table runs on into the next kind of mode, so the walk ends where the shift
		// changes.
		if (ata_xfer_mode2shift(t->mode) != shift)
			break;
		int this_cycle = xfer_shift == ATA_SHIFT_UDMA ? t->udma : t->cycle;
		if (cycle > this_cycle)
			break;
		last_mode = (u8)t->mode;
	}
	return last_mode;
}

// Lowers the device's masks by one step of the kind sel names. On -ENOENT they are untouched, as
// they are stored only at the end.
int ata_down_xfermask_limit(ata_device *dev, unsigned int sel)
{
	bool quiet = sel & ATA_DNXFER_QUIET;
	sel &= ~ATA_DNXFER_QUIET;
	unsigned long orig = ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
	unsigned long pio, mwdma, udma;
	ata_unpack_xfermask(orig, &pio, &mwdma, &udma);
	switch (sel) {
	case ATA_DNXFER_PIO:
		// Drops the fastest PIO mode, 0x1f becoming 0x0f. Losing the last one is caught by the PIO
		// test below.
		if (pio)
			pio &= ~(1ul << (fls_long(pio) - 1));
		break;
	case ATA_DNXFER_DMA:
		if (udma) {
			udma &= ~(1ul << (fls_long(udma) - 1));
			// Running out of UDMA modes is a failure here, not a step down to MWDMA.
			if (!udma)
				return -ENOENT;
		} else if (mwdma) {
			mwdma &= ~(1ul << (fls_long(mwdma) - 1));
			if (!mwdma)
				return -ENOENT;
		}
		break;
	case ATA_DNXFER_40C:
		// Keeps UDMA0 to UDMA2, the modes a 40-wire cable can carry.
		udma &= 0x7;
		break;
	case ATA_DNXFER_FORCE_PIO0:
		pio &= 1;
		[[fallthrough]];
	case ATA_DNXFER_FORCE_PIO:
		mwdma = 0;
		udma = 0;
		break;
	default:
		panic("ata_down_xfermask_limit: bad selection %u", sel);
	}
	unsigned long xfer_mask = ata_pack_xfermask(pio, mwdma, udma) & orig;
	// PIO must survive, and a request that changes nothing counts as failure, so a caller that
	// retries on success cannot loop for ever.
	if (!(xfer_mask & ATA_MASK_PIO) || xfer_mask == orig)
		return -ENOENT;
	if (!quiet) {
		if (xfer_mask & (ATA_MASK_MWDMA | ATA_MASK_UDMA))
			printk(KERN_WARNING "ata%u.%02u: limiting speed to %s:%s\n", dev->ap ? dev->ap->log_id : 0,
			       dev->devno, ata_mode_string(xfer_mask), ata_mode_string(xfer_mask & ATA_MASK_PIO));
		else
			printk(KERN_WARNING "ata%u.%02u: limiting speed to %s\n", dev->ap ? dev->ap->log_id : 0,
			       dev->devno, ata_mode_string(xfer_mask));
	}
	ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
	return 0;
}

int ata_pio_need_iordy(const ata_device *dev)
{
	// IORDY may hang some controllers on a port without a device: none
	// while the port is being reset.
	if (dev->ap && (dev->ap->state_flags & ATA_PFLAG_RESETTING || dev->ap->flags & ATA_FLAG_NO_IORDY))
		return 0;
	// The CompactFlash PIO5 and PIO6 run without IORDY, so they must be caught before the test
	// that demands it for everything above PIO2.
	if (ata_id_is_cfa(dev->id) && (dev->pio_mode == XFER_PIO_0 + 5 || dev->pio_mode == XFER_PIO_6))
		return 0;
	if (dev->pio_mode > XFER_PIO_0 + 2)
		return 1;
	// PIO0 to PIO2 can do without IORDY; it is used when bit 11 of word 49 says the device has it.
	return (dev->id[49] & 0x800) ? 1 : 0;
}

// Whether the port's cable counts as 40-wire for UDMA above 33.
static bool cable_is_40wire(const ata_port *ap, const ata_device *dev)
{
	switch (ap->cable) {
	case ATA_CBL_PATA40:
		return true;
	case ATA_CBL_PATA80:
	case ATA_CBL_PATA40_SHORT:
	case ATA_CBL_SATA:
		return false;
	// For other cable types the drives decide, and the answer stays 40-wire unless one of them
	// reports otherwise.
	default:
		break;
	}
	// The cable is the port's: any device on it may have seen its 80 wires.
	auto sees_80 = [](const ata_device *d) {
		const u16 *id = d->id;
		// Drives with this flag are judged by the 80-wire bit alone; the others must also show the
		// word's validity bits, 01 at the top, or be SATA.
		if (d->horkage & ATA_HORKAGE_IVB)
			return (id[93] & 0x2000) != 0;
		return ata_id_is_sata(id) || (id[93] & 0xe000) == 0x6000;
	};
	if (sees_80(dev))
		return false;
	if (dev->link)
		for (ata_device &d : ata_link_devices(dev->link))
			if (&d != dev && ata_dev_enabled(&d) && sees_80(&d))
				return false;
	return true;
}

// The answer is a snapshot, since the lock is dropped before returning. Ownership is settled only
// by ata_simplex_claim_dma, which tests and sets under one hold of the lock.
bool ata_simplex_dma_taken(ata_port *ap)
{
	ata_host *host = ap->host;
	if (!host || !(host->flags & ATA_HOST_SIMPLEX))
		return false;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	bool taken = host->dma_owner && host->dma_owner != ap;
	spin_unlock_irqrestore(&host->lock, flags);
	return taken;
}

// NEW means that this call took the ownership, HELD that the port had it already or the host is
// not simplex, LOST that another port has it.
int ata_simplex_claim_dma(ata_port *ap)
{
	ata_host *host = ap->host;
	if (!host || !(host->flags & ATA_HOST_SIMPLEX))
		return ATA_DMA_CLAIM_HELD;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	int rc = ATA_DMA_CLAIM_HELD;
	if (!host->dma_owner) {
		host->dma_owner = ap;
		rc = ATA_DMA_CLAIM_NEW;
	} else if (host->dma_owner != ap) {
		rc = ATA_DMA_CLAIM_LOST;
	}
	spin_unlock_irqrestore(&host->lock, flags);
	return rc;
}

void ata_simplex_release_dma(ata_port *ap)
{
	ata_host *host = ap->host;
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	// A port that does not own the DMA must not clear another port's claim.
	if (host->dma_owner == ap)
		host->dma_owner = nullptr;
	spin_unlock_irqrestore(&host->lock, flags);
}

// Intersects what the port, the device's current masks and its IDENTIFY words allow, then removes
// modes by situation. The result goes back into the device's masks, so earlier reductions by
// ata_down_xfermask_limit carry into the next call.
void ata_dev_xfermask(ata_device *dev)
{
	ata_port *ap = dev->ap;
	unsigned int pid = ap->log_id;
	unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
	xfer_mask &= ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
	xfer_mask &= ata_id_xfermask(dev->id);
	// Two devices on one cable: the CompactFlash modes PIO5/6 and MWDMA3/4
	// only work alone on it.
	if (ata_link *link = dev->link; link && ata_link_max_devices(link) > 1) {
		ata_device *pair = &link->device[dev == &link->device[0] ? 1 : 0];
		if (ata_dev_enabled(pair))
			xfer_mask &= ~(0x3ul << 5 | 0x3ul << (ATA_SHIFT_MWDMA + 3));
	}
	if (dev->horkage & ATA_HORKAGE_NODMA ||
	    (ap->flags & ATA_FLAG_PIO_POLLING && dev->flags & ATA_DFLAG_CDB_INTR)) {
		xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
		printk(KERN_WARNING "ata%u.%02u: device is on DMA blacklist, disabling DMA\n", pid, dev->devno);
	}
	// A simplex controller runs DMA on one port only: the first that took it.
	if (ata_simplex_dma_taken(ap)) {
		xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
		printk(KERN_WARNING "ata%u.%02u: simplex DMA is claimed by other device, disabling DMA\n", pid,
		       dev->devno);
	}
	if (ap->flags & ATA_FLAG_NO_IORDY) {
		// PIO2 without IORDY is kept only if the device reports a cycle of 1 to 240 ns, PIO2's own
		// cycle; otherwise PIO0 and PIO1 remain. These masks hold no DMA bits, so DMA modes go
		// too.
		if ((dev->id[53] & 0x2) && dev->id[67] >= 1 && dev->id[67] <= 240)
			xfer_mask &= ata_pack_xfermask(0x7, 0, 0);
		else
			xfer_mask &= ata_pack_xfermask(0x3, 0, 0);
	}
	// 0xf8 covers UDMA3 and up. Testing what is left after the earlier cuts avoids a cable warning
	// when no such mode remains.
	if ((xfer_mask & (0xf8ul << ATA_SHIFT_UDMA)) && cable_is_40wire(ap, dev)) {
		printk(KERN_WARNING "ata%u.%02u: limited to UDMA/33 due to 40-wire cable\n", pid, dev->devno);
		xfer_mask &= ~(0xf8ul << ATA_SHIFT_UDMA);
	}
	ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
	ata_force_xfermask(dev);
}

int ata_dev_pick_mode(ata_device *dev)
{
	// Packet devices are sorted out first, so the CompactFlash test applies only to the rest.
	unsigned int cls = dev->class_ == ATA_DEV_ATAPI ? 2 : ata_id_is_cfa(dev->id) ? 4 : 1;
	// This must come first: both modes below are picked from the masks it narrows.
	ata_dev_xfermask(dev);
	dev->pio_mode = ata_xfer_mask2mode(ata_pack_xfermask(dev->pio_mask, 0, 0));
	dev->dma_mode = libata_dma_mask & cls ? ata_xfer_mask2mode(ata_pack_xfermask(0, dev->mwdma_mask, dev->udma_mask))
					      : 0xff;
	// PIO is required even when DMA carries the data, since command registers are still accessed
	// in PIO.
	if (dev->pio_mode == 0xff) {
		printk(KERN_WARNING "ata%u.%02u: no PIO support\n", dev->ap->log_id, dev->devno);
		return -EINVAL;
	}
	dev->xfer_mode = dev->dma_mode != 0xff ? dev->dma_mode : dev->pio_mode;
	dev->xfer_shift = (u8)ata_xfer_mode2shift(dev->xfer_mode);
	// Cleared before it is set again, so a device that moves from PIO back to DMA does not keep
	// the flag. ata_rwcmd_protocol chooses its command row by it.
	dev->flags &= ~ATA_DFLAG_PIO;
	if (dev->xfer_shift == ATA_SHIFT_PIO)
		dev->flags |= ATA_DFLAG_PIO;
	return 0;
}

// Builds the SET FEATURES command that tells the device its transfer mode. False means there is
// nothing to send: IORDY is not needed and the device does not report it.
bool ata_setxfer_tf(const ata_device *dev, ata_taskfile *tf)
{
	*tf = {};
	tf->command = ATA_CMD_SET_FEATURES;
	tf->feature = 0x03;
	tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | 0x40;
	tf->protocol = ATA_PROT_NODATA;
	tf->device = 0xa0;
	// The test looks at pio_mode, but the value sent is xfer_mode, which may be a DMA mode.
	if (ata_pio_need_iordy(dev))
		tf->count = dev->xfer_mode;
	else if (dev->id[49] & 0x800)
		tf->count = 0x01;	/* IORDY off, slowest PIO */
	else
		return false;
	return true;
}

// Decides whether a device's refusal of the mode command can be passed over. dev->id is used for
// what the device is, new_id for the modes it reports now.
bool ata_setxfer_err_ignorable(const ata_device *dev, const u16 *new_id)
{
	const u16 *id = dev->id;
	if (dev->xfer_shift == ATA_SHIFT_PIO) {
		if (ata_id_is_cfa(id))
			return true;
		// Devices without a version, or without IORDY, may not know the command, yet PIO0 to PIO2
		// work without it.
		if (ata_id_major_version(id) == 0 && dev->pio_mode <= XFER_PIO_0 + 2)
			return true;
		if (!(id[49] & 0x800) && dev->pio_mode <= XFER_PIO_0 + 2)
			return true;
	}
	// The high byte of word 63 shows the selected mode; bit 8 means MWDMA0 is already active, so
	// the refusal changes nothing.
	if (dev->xfer_shift == ATA_SHIFT_MWDMA && dev->dma_mode == XFER_MW_DMA_0 && (id[63] >> 8) & 1)
		return true;
	// Otherwise the error is ignored only if the chosen mode equals the fastest one the new words
	// list.
	return dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(new_id));
}

} // extern "C"
