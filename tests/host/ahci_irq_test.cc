// The AHCI interrupt over a register file in memory: which ports are
// serviced and what is cleared, the EH record an error interrupt leaves,
// the boards' ignored error bits, and freeze against abort.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/libata.h"
#include "drivers/ata/ahci.h"

namespace {
struct Calls {
	int freezes = 0, aborts = 0, notifications = 0, completions = 0;
	int complete_rc = 0;
	std::vector<u32> complete_masks;
	std::vector<std::pair<void *, u32>> writes;
} calls;
}

extern "C" {
ata_port_operations ata_dummy_port_ops;
unsigned int ioread32(void *addr) { return *(volatile u32 *)addr; }
void iowrite32(u32 val, void *addr)
{
	calls.writes.push_back({addr, val});
	*(volatile u32 *)addr = val;
}
const char *dev_driver_string(const device *) { return "ahci"; }
const char *dev_name(const device *) { return "0000:00:1f.2"; }
int ata_ratelimit(void) { return 1; }
void ata_ehi_clear_desc(ata_eh_info *ehi)
{
	ehi->desc[0] = '\0';
	ehi->desc_len = 0;
}
void ata_ehi_push_desc(ata_eh_info *ehi, const char *fmt, ...)
{
	char buf[ATA_EH_DESC_LEN];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	std::string d = ehi->desc;
	if (!d.empty())
		d += ", ";
	d += buf;
	snprintf(ehi->desc, ATA_EH_DESC_LEN, "%s", d.c_str());
	ehi->desc_len = (int)strlen(ehi->desc);
}
int ata_port_freeze(ata_port *)
{
	calls.freezes++;
	return 0;
}
int ata_port_abort(ata_port *)
{
	calls.aborts++;
	return 0;
}
int sata_async_notification(ata_port *)
{
	calls.notifications++;
	return 0;
}
int ata_qc_complete_multiple(ata_port *, u32 qc_active)
{
	calls.completions++;
	calls.complete_masks.push_back(qc_active);
	return calls.complete_rc;
}
}

namespace {

ata_port_operations live_ops;

// Two ports; the controller implements those in port_map.
struct Fixture {
	alignas(8) u8 mmio[0x1000] = {};
	alignas(8) u8 rx_fis[AHCI_RX_FIS_SZ] = {};
	ahci_host_priv hpriv = {};
	ata_host *host;
	ata_port ap[2] = {};
	ahci_port_priv pp[2] = {};

	Fixture(u32 port_map)
	{
		calls = Calls();
		host = (ata_host *)calloc(1, sizeof(ata_host) + 3 * sizeof(ata_port *));
		spin_lock_init(&host->lock);
		host->port_count = 2;
		host->private_data = &hpriv;
		hpriv.mmio = mmio;
		hpriv.port_map = port_map;
		for (unsigned int i = 0; i < 2; i++) {
			pp[i].hpriv = &hpriv;
			pp[i].ap = &ap[i];
			pp[i].port_mmio = mmio + 0x100 + i * 0x80;
			pp[i].rx_fis = rx_fis;
			ap[i].private_data = &pp[i];
			ap[i].lock = &host->lock;
			ap[i].port_index = i;
			ap[i].ops = port_map & (1u << i) ? &live_ops : &ata_dummy_port_ops;
			host->ports[i] = &ap[i];
		}
	}
	~Fixture() { free(host); }
	u32 reg(unsigned int off) { return *(u32 *)(mmio + off); }
	void set(unsigned int off, u32 v) { *(u32 *)(mmio + off) = v; }
	unsigned int port_reg(unsigned int port, unsigned int off) { return 0x100 + port * 0x80 + off; }
	// The registers keep what was last written: write-1-to-clear is not modelled.
	int irq() { return ahci_interrupt(0, host); }
	std::vector<u32> written(unsigned int off)
	{
		std::vector<u32> v;
		for (auto &w : calls.writes)
			if (w.first == mmio + off)
				v.push_back(w.second);
		return v;
	}
};

TEST(AhciIrq, WhichPortsAreServicedAndWhatIsCleared)
{
	{
		Fixture f(0x1);
		EXPECT_EQ(f.irq(), IRQ_NONE);	/* nothing pending */
		EXPECT_EQ(f.reg(HOST_IRQ_STAT), 0u);
	}
	{
		// A bit of a port the controller does not implement: not serviced,
		// cleared all the same, and not this controller's interrupt.
		Fixture f(0x1);
		f.set(HOST_IRQ_STAT, 0x4);
		EXPECT_EQ(f.irq(), IRQ_NONE);
		EXPECT_EQ(calls.completions, 0);
		EXPECT_EQ(f.written(HOST_IRQ_STAT), std::vector<u32>{0x4});
	}
	{
		// Port 0 finished tag 0 and port 1 (not implemented) is set too:
		// the completion runs for port 0, and the full value is written back.
		Fixture f(0x1);
		f.ap[0].qc_active = 0x1;
		f.set(HOST_IRQ_STAT, 0x3);
		EXPECT_EQ(f.irq(), IRQ_HANDLED);
		ASSERT_EQ(calls.completions, 1);
		EXPECT_EQ(calls.complete_masks[0], 0u);
		EXPECT_EQ(f.written(HOST_IRQ_STAT), std::vector<u32>{0x3});
	}
	{
		// A dummy port inside port_map is only cleared and reported.
		Fixture f(0x3);
		f.ap[1].ops = &ata_dummy_port_ops;
		f.set(HOST_IRQ_STAT, 0x2);
		f.set(f.port_reg(1, PORT_IRQ_STAT), PORT_IRQ_D2H_REG_FIS);
		EXPECT_EQ(f.irq(), IRQ_HANDLED);
		EXPECT_EQ(calls.completions, 0);
		EXPECT_EQ(f.written(f.port_reg(1, PORT_IRQ_STAT)), std::vector<u32>{PORT_IRQ_D2H_REG_FIS});
	}
}

TEST(AhciIrq, ErrorInterruptRecords)
{
	const struct {
		const char *name;
		u32 status, hflags, serror;
		bool active;		/* a non-NCQ command in flight */
		u32 qc_err, link_err, action;
		u32 serror_kept;
		bool freeze;
		const char *desc;
	} cases[] = {
		{"tfes with a command", PORT_IRQ_TF_ERR, 0, 0, true, AC_ERR_DEV, 0, 0, 0, false, "irq_stat 0x40000000"},
		{"tfes with none", PORT_IRQ_TF_ERR, 0, 0, false, 0, AC_ERR_DEV, 0, 0, false, "irq_stat 0x40000000"},
		{"tfes keeps internal", PORT_IRQ_TF_ERR, 0, SERR_INTERNAL | 1, true, AC_ERR_DEV, 0, 0, SERR_INTERNAL | 1, false,
		 "irq_stat 0x40000000"},
		{"tfes ignores internal", PORT_IRQ_TF_ERR, AHCI_HF_IGNORE_SERR_INTERNAL, SERR_INTERNAL | 1, true, AC_ERR_DEV, 0,
		 0, 1, false, "irq_stat 0x40000000"},
		{"host bus data", PORT_IRQ_HBUS_DATA_ERR, 0, 0, false, 0, AC_ERR_HOST_BUS, ATA_EH_RESET, 0, false,
		 "irq_stat 0x10000000, host bus error"},
		{"host bus fatal", PORT_IRQ_HBUS_ERR, 0, 0, false, 0, AC_ERR_HOST_BUS, ATA_EH_RESET, 0, true,
		 "irq_stat 0x20000000, host bus error"},
		{"interface fatal", PORT_IRQ_IF_ERR, 0, 0, false, 0, AC_ERR_ATA_BUS, ATA_EH_RESET, 0, true,
		 "irq_stat 0x08000000, interface fatal error"},
		{"interface fatal ignored", PORT_IRQ_IF_ERR | PORT_IRQ_TF_ERR, AHCI_HF_IGNORE_IFS, 0, false, 0, AC_ERR_DEV, 0, 0,
		 false, "irq_stat 0x48000000"},
		{"unknown fis", PORT_IRQ_UNK_FIS, 0, 0, false, 0, AC_ERR_HSM, ATA_EH_RESET, 0, true,
		 "irq_stat 0x00000010, unknown FIS 00000027 11223344 00000000 deadbeef"},
		{"phy ready", PORT_IRQ_PHYRDY, 0, 0, false, 0, AC_ERR_ATA_BUS, ATA_EH_RESET | ATA_EH_ENABLE_LINK, 0, true,
		 "irq_stat 0x00400000, PHY RDY changed"},
		{"connect", PORT_IRQ_CONNECT, 0, 0, false, 0, AC_ERR_ATA_BUS, ATA_EH_RESET | ATA_EH_ENABLE_LINK, 0, true,
		 "irq_stat 0x00000040, connection status changed"},
	};
	for (const auto &c : cases) {
		Fixture f(0x1);
		f.hpriv.flags = c.hflags;
		const u32 unk[4] = {0x27, 0x11223344, 0, 0xdeadbeef};
		memcpy(f.rx_fis + RX_FIS_UNK, unk, sizeof(unk));
		if (c.active) {
			f.ap[0].qc_active = 0x1;
			f.ap[0].qcmd[0].flags = ATA_QCFLAG_ACTIVE;
		}
		f.set(f.port_reg(0, PORT_SCR_ERR), c.serror);
		f.set(f.port_reg(0, PORT_IRQ_STAT), c.status);
		f.set(HOST_IRQ_STAT, 0x1);
		EXPECT_EQ(f.irq(), IRQ_HANDLED) << c.name;
		const ata_eh_info &ehi = f.ap[0].link.eh_request;
		EXPECT_EQ(f.ap[0].qcmd[0].err_mask, c.qc_err) << c.name;
		EXPECT_EQ(ehi.err_mask, c.link_err) << c.name;
		EXPECT_EQ(ehi.action, c.action) << c.name;
		EXPECT_EQ(ehi.serror, c.serror_kept) << c.name;
		EXPECT_STREQ(ehi.desc, c.desc) << c.name;
		EXPECT_EQ(calls.freezes, c.freeze ? 1 : 0) << c.name;
		EXPECT_EQ(calls.aborts, c.freeze ? 0 : 1) << c.name;
		// The counters follow SError, not what EH keeps of it.
		for (unsigned int bit = 0; bit < 32; bit++)
			EXPECT_EQ(f.hpriv.serror_count[bit], (c.serror >> bit) & 1) << c.name << " bit " << bit;
	}
}

TEST(AhciIrq, IncorrectPortMultiplierWhileResetting)
{
	for (bool resetting : {false, true}) {
		Fixture f(0x1);
		if (resetting)
			f.ap[0].state_flags |= ATA_PFLAG_RESETTING;
		f.set(f.port_reg(0, PORT_IRQ_STAT), PORT_IRQ_BAD_PMP);
		f.set(HOST_IRQ_STAT, 0x1);
		EXPECT_EQ(f.irq(), IRQ_HANDLED);
		// While resetting the bit means nothing: no EH, and a bad mask no freeze either.
		EXPECT_EQ(calls.freezes, resetting ? 0 : 1) << resetting;
	}
}

// A Set Device Bits FIS brings news from the device: always with the
// notification register, else only with the FIS's notification bit. With
// hot-plug off, a PhyRdy change is no error and its SError bits go.
TEST(AhciIrq, NotificationAndIgnoredPhyRdy)
{
	const struct {
		const char *name;
		u32 status, cap, hflags, sdb0;
		int notifications, freezes;
		u32 serr_written;
	} cases[] = {
		{"notification register", PORT_IRQ_SDB_FIS, HOST_CAP_SNTF, 0, 0, 1, 0, 0},
		{"notification bit in the FIS", PORT_IRQ_SDB_FIS, 0, 0, 1u << 15, 1, 0, 0},
		{"plain set device bits", PORT_IRQ_SDB_FIS, 0, 0, 0, 0, 0, 0},
		{"PhyRdy change", PORT_IRQ_PHYRDY, 0, 0, 0, 0, 1, 0},
		{"PhyRdy change, hot-plug off", PORT_IRQ_PHYRDY, 0, AHCI_HF_NO_HOTPLUG, 0, 0, 0, 0x50000},
	};
	for (const auto &c : cases) {
		Fixture f(0x1);
		f.hpriv.cap = c.cap;
		f.hpriv.flags = c.hflags;
		memcpy(f.rx_fis + RX_FIS_SDB, &c.sdb0, sizeof(c.sdb0));
		f.set(f.port_reg(0, PORT_IRQ_STAT), c.status);
		f.set(HOST_IRQ_STAT, 0x1);
		EXPECT_EQ(f.irq(), IRQ_HANDLED) << c.name;
		EXPECT_EQ(calls.notifications, c.notifications) << c.name;
		EXPECT_EQ(calls.freezes, c.freezes) << c.name;
		std::vector<u32> serr = f.written(f.port_reg(0, PORT_SCR_ERR));
		if (c.serr_written) {
			EXPECT_EQ(serr, std::vector<u32>{c.serr_written}) << c.name;
		} else if (!c.freezes) {
			EXPECT_TRUE(serr.empty()) << c.name;
		}
	}
}

// The completion mask comes from SActive while queued commands are out and
// from the issue register otherwise; a bad mask freezes the port unless it
// is being reset.
TEST(AhciIrq, CompletionMask)
{
	const struct {
		const char *name;
		u32 qc_active, sactive, sact_reg, ci_reg;
		bool resetting;
		int complete_rc;
		u32 mask;
		bool freeze;
	} cases[] = {
		{"queued: one of two finished", 0x6, 0x6, 0x4, 0x0, false, 1, 0x4, false},
		{"queued: the issue register is not consulted", 0x6, 0x6, 0x6, 0x8, false, 0, 0x6, false},
		{"unqueued: a stale SActive bit is not consulted", 0x1, 0x0, 0x2, 0x0, false, 1, 0x0, false},
		{"unqueued: still running", 0x1, 0x0, 0x0, 0x1, false, 0, 0x1, false},
		{"an unissued tag with nothing finished", 0x1, 0x0, 0x0, 0x3, false, -EINVAL, 0x3, true},
		{"the same while resetting", 0x1, 0x0, 0x0, 0x3, true, -EINVAL, 0x3, false},
	};
	for (const auto &c : cases) {
		Fixture f(0x1);
		calls.complete_rc = c.complete_rc;
		f.ap[0].qc_active = c.qc_active;
		f.ap[0].sactive = c.sactive;
		if (c.resetting)
			f.ap[0].state_flags |= ATA_PFLAG_RESETTING;
		f.set(f.port_reg(0, PORT_SCR_ACT), c.sact_reg);
		f.set(f.port_reg(0, PORT_CMD_ISSUE), c.ci_reg);
		f.set(f.port_reg(0, PORT_IRQ_STAT), c.sactive ? PORT_IRQ_SDB_FIS : PORT_IRQ_D2H_REG_FIS);
		f.set(HOST_IRQ_STAT, 0x1);
		EXPECT_EQ(f.irq(), IRQ_HANDLED) << c.name;
		ASSERT_EQ(calls.completions, 1) << c.name;
		EXPECT_EQ(calls.complete_masks[0], c.mask) << c.name;
		EXPECT_EQ(calls.freezes, c.freeze ? 1 : 0) << c.name;
		const ata_eh_info &ehi = f.ap[0].link.eh_request;
		EXPECT_EQ(ehi.err_mask, c.freeze ? AC_ERR_HSM : 0u) << c.name;
		EXPECT_EQ(ehi.action, c.freeze ? ATA_EH_RESET : 0u) << c.name;
	}
}

TEST(AhciIrq, FreezeAndThaw)
{
	Fixture f(0x3);
	f.pp[1].irq_mask = DEF_PORT_IRQ;
	ahci_freeze(&f.ap[1]);
	EXPECT_EQ(f.reg(f.port_reg(1, PORT_IRQ_MASK)), 0u);
	f.set(f.port_reg(1, PORT_IRQ_STAT), PORT_IRQ_D2H_REG_FIS);
	calls.writes.clear();
	ahci_thaw(&f.ap[1]);
	EXPECT_EQ(f.written(f.port_reg(1, PORT_IRQ_STAT)), std::vector<u32>{PORT_IRQ_D2H_REG_FIS});
	EXPECT_EQ(f.written(HOST_IRQ_STAT), std::vector<u32>{0x2});	/* only this port's bit */
	EXPECT_EQ(f.reg(f.port_reg(1, PORT_IRQ_MASK)), (u32)DEF_PORT_IRQ);
}

}
