// Enclosure LED messages and link power management over a register file
// in memory: the message words a store sends, the slot and busy checks,
// what the activity policies send, and the port command bits ALPM sets.
#include <gtest/gtest.h>
#include <string.h>
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/timer.h"
#include "drivers/ata/ahci.h"

// The attributes live with the ATA glue, which this test does not link.
device_attribute dev_attr_link_power_management_policy, dev_attr_em_message, dev_attr_em_message_type,
	dev_attr_sw_activity, dev_attr_unload_heads;

extern "C" {
// What the attribute and parameter machinery would provide.
void *dev_get_drvdata(const device *) { return nullptr; }
void init_timer_key(timer_list *timer, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->entry.prev = nullptr;
}
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
unsigned int ioread32(void *addr) { return *(volatile u32 *)addr; }
void iowrite32(u32 val, void *addr) { *(volatile u32 *)addr = val; }
void msleep(unsigned int) {}
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	return 0;
}
}

namespace {

struct Fixture {
	alignas(8) u8 mmio[0x1000] = {};
	ahci_host_priv hpriv = {};
	spinlock_t lock;
	ata_port ap = {};
	ahci_port_priv pp = {};
	ata_device *dev = &ap.link.device[0];

	Fixture(unsigned int port_index)
	{
		spin_lock_init(&lock);
		hpriv.mmio = mmio;
		hpriv.em_offset = 0x800;
		pp.hpriv = &hpriv;
		pp.ap = &ap;
		pp.port_mmio = mmio + 0x100 + port_index * 0x80;
		pp.irq_mask = DEF_PORT_IRQ;
		ap.private_data = &pp;
		ap.lock = &lock;
		ap.port_index = port_index;
		ap.flags = ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY;
		dev->ap = &ap;
	}
	u32 reg(unsigned int off) { return *(u32 *)(mmio + off); }
	void set(unsigned int off, u32 v) { *(u32 *)(mmio + off) = v; }
	u32 msg0() { return reg(0x800); }
	u32 msg1() { return reg(0x804); }
	// The controller took the message.
	void sent() { set(HOST_EM_CTL, reg(HOST_EM_CTL) & ~EM_CTL_TM); }
};

TEST(AhciEm, LedStoreSendsTheWordWithThePortNumber)
{
	Fixture f(3);
	EXPECT_EQ(ahci_led_store(&f.ap, "0x1234007f", 10), 10);
	EXPECT_EQ(f.msg0(), 0x400u);
	EXPECT_EQ(f.msg1(), 0x12340073u);	/* the sender's low four bits give way to the port */
	EXPECT_TRUE(f.reg(HOST_EM_CTL) & EM_CTL_TM);
	char buf[32];
	EXPECT_EQ(ahci_led_show(&f.ap, buf), 9);
	EXPECT_STREQ(buf, "1234007f\n");	/* kept as the sender gave it */
	// Still in flight: nothing is written.
	EXPECT_EQ(ahci_led_store(&f.ap, "0x20000", 7), -EBUSY);
	EXPECT_EQ(f.msg1(), 0x12340073u);
	f.sent();
	EXPECT_EQ(ahci_led_store(&f.ap, "0x800", 5), -EINVAL);	/* port-multiplier slot 8 */
	EXPECT_FALSE(f.reg(HOST_EM_CTL) & EM_CTL_TM);
	EXPECT_EQ(ahci_led_store(&f.ap, "zz", 2), -EINVAL);
}

TEST(AhciEm, ActivityPolicies)
{
	Fixture f(2);
	// With software blinking the store may not set the activity LED itself.
	f.pp.led_slots[0].activity_policy = 1;
	EXPECT_EQ(ahci_led_store(&f.ap, "0x10000", 7), 7);
	EXPECT_EQ(f.msg1() & 0x70000, 0u);
	f.sent();

	f.pp.led_slots[0].led_value = 0xffffffff;
	EXPECT_EQ(ahci_activity_store(f.dev, 0), 0);
	EXPECT_EQ(f.msg1(), 0xfff80002u);
	EXPECT_FALSE(f.ap.link_flags & ATA_LFLAG_SW_ACTIVITY);
	f.sent();
	EXPECT_EQ(ahci_activity_store(f.dev, 1), 0);
	EXPECT_FALSE(f.reg(HOST_EM_CTL) & EM_CTL_TM);	/* nothing sent */
	EXPECT_TRUE(f.ap.link_flags & ATA_LFLAG_SW_ACTIVITY);
	EXPECT_EQ(ahci_activity_store(f.dev, 2), 0);
	EXPECT_EQ(f.msg1() & 0x7000f, 0x10002u);	/* on while idle */
	char buf[16];
	EXPECT_EQ(ahci_activity_show(f.dev, buf), 2);
	EXPECT_STREQ(buf, "2\n");
}

// The blink timer: while commands come the activity bit flips; once idle
// it rests off (policy 1) or on (policy 2).
TEST(AhciEm, ActivityBlink)
{
	for (unsigned int policy : {1u, 2u}) {
		Fixture f(1);
		ahci_led_slot &slot = f.pp.led_slots[0];
		slot.led_value = 0x12300000;
		ahci_init_sw_activity(&f.ap);
		ahci_restore_leds(&f.ap);
		EXPECT_EQ(f.msg1(), 0x12300001u) << policy;	/* the LEDs as they were */
		f.sent();
		f.ap.link_flags |= ATA_LFLAG_SW_ACTIVITY;
		slot.activity_policy = policy;
		ahci_sw_activity(&f.ap);
		EXPECT_EQ(slot.timer.expires, jiffies + msecs_to_jiffies(10)) << policy;
		ASSERT_TRUE(slot.timer.function);
		slot.timer.function(slot.timer.data);
		EXPECT_EQ(f.msg1(), 0x12310001u) << policy;
		EXPECT_EQ(slot.timer.expires, jiffies + msecs_to_jiffies(100)) << policy;
		f.sent();
		slot.timer.function(slot.timer.data);
		EXPECT_EQ(f.msg1(), policy == 2 ? 0x12310001u : 0x12300001u) << policy;
	}
}

// A port that starts again (after a resume) sends its LEDs as they were
// and blinks again where software blinking was asked for; a message still
// in flight is waited for a few times, then given up.
TEST(AhciEm, RestartRestoresTheLeds)
{
	Fixture f(2);
	ahci_init_sw_activity(&f.ap);
	ahci_led_slot &slot = f.pp.led_slots[0];
	slot.led_value = 0x00480000;
	slot.activity_policy = 2;
	slot.activity = 7;
	f.set(HOST_EM_CTL, EM_CTL_TM);
	ahci_restore_leds(&f.ap);
	EXPECT_EQ(f.msg1(), 0u);	/* busy all along: nothing written */
	f.sent();
	ahci_restore_leds(&f.ap);
	EXPECT_EQ(f.msg0(), 0x400u);
	EXPECT_EQ(f.msg1(), 0x00480002u);
	EXPECT_TRUE(f.ap.link_flags & ATA_LFLAG_SW_ACTIVITY);
	EXPECT_EQ(slot.activity, 0u);
	EXPECT_EQ(slot.activity_seen, 0u);
	// Without the enclosure flag nothing is sent.
	Fixture plain(1);
	plain.ap.flags = ATA_FLAG_SW_ACTIVITY;
	plain.pp.led_slots[0].led_value = 0x00480000;
	ahci_restore_leds(&plain.ap);
	EXPECT_EQ(plain.msg1(), 0u);
	EXPECT_FALSE(plain.ap.link_flags & ATA_LFLAG_SW_ACTIVITY);	/* policy 0 */
}

TEST(AhciEm, EnclosureOnlyWhenAnnounced)
{
	const struct {
		int param;
		u32 cap, em_ctl;
		unsigned long flags;
	} cases[] = {
		{1, HOST_CAP_EMS, EM_CTL_LED, ATA_FLAG_EM | ATA_FLAG_SW_ACTIVITY},
		{1, HOST_CAP_EMS, EM_CTL_LED | EM_CTL_ALHD, ATA_FLAG_EM},
		{2, HOST_CAP_EMS, EM_CTL_LED, 0},
		{1, 0, EM_CTL_LED, 0},
		{1, HOST_CAP_EMS, 0, 0},
	};
	for (const auto &c : cases) {
		Fixture f(0);
		f.hpriv.cap = c.cap;
		f.set(HOST_EM_CTL, c.em_ctl);
		f.set(HOST_EM_LOC, 0x00600010);
		ahci_em_messages = c.param;
		ata_port_info pi = {.flags = ATA_FLAG_NCQ};
		ahci_set_em_messages(&f.hpriv, &pi);
		EXPECT_EQ(pi.flags, c.flags | ATA_FLAG_NCQ) << c.param << " " << c.em_ctl;
		if (c.flags) {
			EXPECT_EQ(f.hpriv.em_offset, 0x180u);
		}
	}
	ahci_em_messages = 1;
	Fixture f(0);
	ata_host host = {};
	host.private_data = &f.hpriv;
	EXPECT_EQ(ahci_reset_em(&host), 0);
	EXPECT_TRUE(f.reg(HOST_EM_CTL) & EM_CTL_RST);
	EXPECT_EQ(ahci_reset_em(&host), -EINVAL);	/* a reset already under way */
	// A port sending LED messages names their kind; one without says 0.
	ahci_em_port_init(&f.ap);
	EXPECT_EQ(f.ap.em_message_type, 1);
	Fixture plain(1);
	plain.ap.flags = 0;
	ahci_em_port_init(&plain.ap);
	EXPECT_EQ(plain.ap.em_message_type, 0);
}

TEST(AhciAlpm, EnableAndDisable)
{
	Fixture f(1);
	unsigned int cmd = 0x100 + 0x80 + PORT_CMD;
	f.set(cmd, PORT_CMD_START);
	EXPECT_EQ(ahci_enable_alpm(&f.ap, ATA_LPM_MIN_POWER), -EINVAL);	/* no SALP */
	f.hpriv.cap = HOST_CAP_SALP;
	EXPECT_EQ(ahci_enable_alpm(&f.ap, 7), -EINVAL);
	EXPECT_EQ(ahci_enable_alpm(&f.ap, ATA_LPM_MIN_POWER), 0);
	EXPECT_EQ(f.reg(cmd), PORT_CMD_START | PORT_CMD_ALPE | PORT_CMD_ASP);
	EXPECT_FALSE(f.pp.irq_mask & PORT_IRQ_PHYRDY);
	EXPECT_EQ(f.reg(0x100 + 0x80 + PORT_IRQ_MASK), f.pp.irq_mask);
	EXPECT_TRUE(f.hpriv.flags & AHCI_HF_NO_HOTPLUG);
	EXPECT_EQ(ahci_enable_alpm(&f.ap, ATA_LPM_MAX_POWER), 0);
	EXPECT_EQ(f.reg(cmd), PORT_CMD_START | PORT_CMD_ICC_ACTIVE);
	EXPECT_TRUE(f.pp.irq_mask & PORT_IRQ_PHYRDY);
	EXPECT_FALSE(f.hpriv.flags & AHCI_HF_NO_HOTPLUG);
	EXPECT_EQ(f.reg(0x100 + 0x80 + PORT_SCR_ERR), 0x50000u);
	EXPECT_EQ(ahci_enable_alpm(&f.ap, ATA_LPM_MED_POWER), 0);
	EXPECT_EQ(f.reg(cmd) & (PORT_CMD_ALPE | PORT_CMD_ASP), (u32)PORT_CMD_ALPE);
}

} // namespace
