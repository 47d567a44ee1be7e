// Port operation tables and their inheritance, the link and device
// iterators and the standard deferral of queued and unqueued commands.
#include <gtest/gtest.h>
#include <vector>
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/libata.h"

extern "C" {
// Each test builds its tables, ports, links and commands by hand and calls the library functions
// on them directly, so no controller is involved. Operation slots are compared by address, never
// by what they do, which is why the functions here have empty bodies. The tables under test are
// changed in place: finishing one resolves its slots and clears its parent. The iterator and
// deferral tests instead set a few port fields and check what is visited or returned.
int ata_std_prereset(ata_link *, unsigned long) { return 0; }
void ata_std_postreset(ata_link *, unsigned int *) {}
void ata_std_error_handler(ata_port *) {}
int sata_std_hardreset(ata_link *, unsigned int *, unsigned long) { return 0; }
}

namespace {
void freeze_a(ata_port *) {}
void freeze_b(ata_port *) {}
void thaw_b(ata_port *) {}
int softreset_c(ata_link *, unsigned int *, unsigned long) { return 0; }

TEST(AtaOps, InheritanceNearestAncestorWinsAndErrorPointersBlock)
{
	// Slots left out of these initializers are null, which means "inherit". Both grand and parent
	// set freeze, so the result shows which level wins; thaw is only in grand, so it must travel
	// two levels.
	ata_port_operations grand = {.softreset = softreset_c, .freeze = freeze_a, .thaw = thaw_b};
	ata_port_operations parent = {.freeze = freeze_b, .parent = &grand};
	ata_port_operations child = {
		.softreset = (ata_reset_fn_t)ERR_PTR(-ENOENT),
		.parent = &parent,
	};
	ata_finalize_port_ops(&child);
	EXPECT_EQ(child.freeze, freeze_b);
	EXPECT_EQ(child.thaw, thaw_b);
	// The error pointer stops the search before softreset_c in grand is reached, and is itself
	// replaced by null, so callers need only a null test.
	EXPECT_EQ(child.softreset, nullptr);
	EXPECT_EQ(child.parent, nullptr);
	// A finished table is left alone, and its parent still is unfinished.
	child.thaw = nullptr;
	// With parent already cleared there is nothing to inherit from, so a slot emptied by hand
	// stays empty.
	ata_finalize_port_ops(&child);
	EXPECT_EQ(child.thaw, nullptr);
	EXPECT_EQ(parent.parent, &grand);
	ata_finalize_port_ops(nullptr);
	EXPECT_EQ(host_log_take(), "");
}

TEST(AtaOps, ParentFinishedFirstGivesChildItsResolvedSlots)
{
	ata_port_operations base = {.freeze = freeze_a, .thaw = thaw_b};
	ata_port_operations mid = {.thaw = (void (*)(ata_port *))ERR_PTR(-EINVAL), .parent = &base};
	ata_port_operations leaf = {.parent = &mid};
	// Finishing mid turns its error pointer into null and cuts its link to base. The block must
	// still hold for leaf: its walk ends at mid, so thaw_b is out of reach, while freeze_a is
	// found because it was copied into mid.
	ata_finalize_port_ops(&mid);
	EXPECT_EQ(mid.thaw, nullptr);
	ata_finalize_port_ops(&leaf);
	EXPECT_EQ(leaf.freeze, freeze_a);
	EXPECT_EQ(leaf.thaw, nullptr);
}

TEST(AtaOps, StandardTables)
{
	// This changes the shared global table for the rest of the process; repeating the call is
	// harmless because a finished table is left alone.
	ata_finalize_port_ops(&sata_port_ops);
	EXPECT_EQ(sata_port_ops.qc_defer, ata_std_qc_defer);
	EXPECT_EQ(sata_port_ops.hardreset, sata_std_hardreset);
	EXPECT_EQ(sata_port_ops.prereset, ata_std_prereset);
	EXPECT_EQ(sata_port_ops.postreset, ata_std_postreset);
	EXPECT_EQ(sata_port_ops.error_handler, ata_std_error_handler);
	ata_queued_cmd qc = {};
	EXPECT_EQ(ata_dummy_port_ops.qc_issue(&qc), (unsigned int)AC_ERR_SYSTEM);
	EXPECT_EQ(ata_dummy_port_info.port_ops, &ata_dummy_port_ops);
	EXPECT_EQ(ata_dummy_port_info.pio_mask | ata_dummy_port_info.udma_mask, 0ul);
}

// Both masks hold one bit per command tag. A bit in qc_active but not in sactive is an unqueued
// command: with 0x5 and 0x4, tag 2 is queued and tag 0 is not, so a new NCQ command must wait.
struct DeferCase {
	u32 qc_active, sactive;
	u8 protocol;
	int want;
};

TEST(AtaOps, StdQcDefer)
{
	static const DeferCase cases[] = {
		{0, 0, ATA_PROT_NCQ, 0},
		{0, 0, ATA_PROT_DMA, 0},
		{0x3, 0x3, ATA_PROT_NCQ, 0},	/* queued ones mix */
		{0x3, 0x3, ATA_PROT_DMA, 1},	/* an unqueued one waits for them */
		{0x1, 0, ATA_PROT_NCQ, 1},	/* a queued one waits for an unqueued one */
		{0x1, 0, ATA_PROT_NODATA, 1},
		{0x5, 0x4, ATA_PROT_NCQ, 1},
	};
	for (const DeferCase &c : cases) {
		ata_port ap = {};
		ap.qc_active = c.qc_active;
		ap.sactive = c.sactive;
		ata_queued_cmd qc = {};
		qc.ap = &ap;
		qc.tf.protocol = c.protocol;
		// The cast makes the u8 protocol print as a number rather than a character.
		EXPECT_EQ(ata_std_qc_defer(&qc), c.want) << c.qc_active << " " << c.sactive << " " << (int)c.protocol;
	}
}

TEST(AtaOps, Iterators)
{
	// Static storage starts zeroed: no slave flag and no slave link, so the walks below see one
	// link and one device slot.
	static ata_port ap;
	ap.link.ap = &ap;
	ap.link.device[0].ap = &ap;
	ap.link.device[0].class_ = ATA_DEV_NONE;
	std::vector<ata_link *> links;
	ata_link *link;
	ata_for_each_link(link, &ap, EDGE)
		links.push_back(link);
	ata_for_each_link(link, &ap, HOST_FIRST)
		links.push_back(link);
	ASSERT_EQ(links.size(), 2u);
	EXPECT_EQ(links[0], &ap.link);
	ata_device *dev;
	int n = 0;
	ata_for_each_dev(dev, &ap.link, ENABLED)
		n++;
	EXPECT_EQ(n, 0);
	ata_for_each_dev(dev, &ap.link, ALL_REVERSE) {
		EXPECT_EQ(dev, &ap.link.device[0]);
		n++;
	}
	EXPECT_EQ(n, 1);
	ap.link.device[0].class_ = ATA_DEV_ATA;
	n = 0;
	ata_for_each_dev(dev, &ap.link, ENABLED_REVERSE)
		n++;
	EXPECT_EQ(n, 1);
	EXPECT_EQ(ata_dev_pair(&ap.link.device[0]), nullptr);
	EXPECT_EQ(ata_dev_phys_link(&ap.link.device[0]), &ap.link);
	ata_port_disable(&ap);
	EXPECT_EQ(ap.link.device[0].class_, (unsigned int)ATA_DEV_NONE);
	EXPECT_TRUE(ap.flags & ATA_FLAG_DISABLED);
	ata_port_probe(&ap);
	EXPECT_FALSE(ap.flags & ATA_FLAG_DISABLED);
}
// A port with a second device behind a slave link: two slots in the host
// link, in both orders, enabled ones only where asked; the slave link
// follows the host link except at the edge, and carries device 1's
// registers; each device's pair is the other when that one is enabled.
TEST(AtaOps, SlaveLinkAndTwoSlots)
{
	static ata_port ap;
	static ata_link slave;
	ap.flags = ATA_FLAG_SLAVE_POSS;
	ap.link.ap = &ap;
	slave.ap = &ap;
	slave.pmp = 1;
	for (unsigned int i = 0; i < 2; i++) {
		ap.link.device[i].ap = &ap;
		ap.link.device[i].link = &ap.link;
		ap.link.device[i].devno = i;
	}
	// Only device 1 is enabled, so the enabled walk and the two pair lookups give different
	// answers for each slot.
	ap.link.device[0].class_ = ATA_DEV_NONE;
	ap.link.device[1].class_ = ATA_DEV_ATAPI;
	std::vector<ata_link *> edge, host_first, pmp_first;
	ata_link *link;
	ata_for_each_link(link, &ap, EDGE)
		edge.push_back(link);
	EXPECT_EQ(edge, std::vector<ata_link *>{&ap.link});
	ap.slave_link = &slave;
	edge.clear();
	ata_for_each_link(link, &ap, EDGE)
		edge.push_back(link);
	ata_for_each_link(link, &ap, HOST_FIRST)
		host_first.push_back(link);
	ata_for_each_link(link, &ap, PMP_FIRST)
		pmp_first.push_back(link);
	EXPECT_EQ(edge, std::vector<ata_link *>{&ap.link});
	EXPECT_EQ(host_first, (std::vector<ata_link *>{&ap.link, &slave}));
	EXPECT_EQ(pmp_first, (std::vector<ata_link *>{&ap.link, &slave}));

	std::vector<ata_device *> all, all_rev, enabled;
	ata_device *dev;
	ata_for_each_dev(dev, &ap.link, ALL)
		all.push_back(dev);
	ata_for_each_dev(dev, &ap.link, ALL_REVERSE)
		all_rev.push_back(dev);
	ata_for_each_dev(dev, &ap.link, ENABLED)
		enabled.push_back(dev);
	EXPECT_EQ(all, (std::vector<ata_device *>{&ap.link.device[0], &ap.link.device[1]}));
	EXPECT_EQ(all_rev, (std::vector<ata_device *>{&ap.link.device[1], &ap.link.device[0]}));
	EXPECT_EQ(enabled, std::vector<ata_device *>{&ap.link.device[1]});
	EXPECT_EQ(ata_dev_phys_link(&ap.link.device[0]), &ap.link);
	EXPECT_EQ(ata_dev_phys_link(&ap.link.device[1]), &slave);
	EXPECT_EQ(ata_dev_pair(&ap.link.device[0]), &ap.link.device[1]);
	EXPECT_EQ(ata_dev_pair(&ap.link.device[1]), nullptr);
	// Once the slave link is detached, device 1 falls back to the host link.
	ap.slave_link = nullptr;
	EXPECT_EQ(ata_dev_phys_link(&ap.link.device[1]), &ap.link);
}
} // namespace
