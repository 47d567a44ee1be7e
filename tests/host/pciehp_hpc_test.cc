// The hot-plug controller's registers over a fixture root port 00:1c.0
// (PCI Express capability at 0x40, error reporting at 0x100): the link's
// speed and width decoded from its capability and status registers, and
// the bad-DLLP report masked while the slot powers off, and the period of
// the poll timer.
#include <gtest/gtest.h>

#include <cstring>

#include "host_support.h"
#include "vorix/aer.h"
#include "vorix/irq.h"
#include "vorix/workqueue.h"
#include "drivers/pci/hotplug/pciehp.h"

namespace {

constexpr int EXP = 0x40, ERR = 0x100;
u8 cfg[4096];
// The correctable-error mask at the moment the slot control was written.
u32 mask_at_power_cmd;
int power_cmds;

u32 get32(int at)
{
	u32 v;
	std::memcpy(&v, cfg + at, 4);
	return v;
}
void put16(int at, u16 v) { std::memcpy(cfg + at, &v, 2); }
void put32(int at, u32 v) { std::memcpy(cfg + at, &v, 4); }

int fx_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, cfg + where, (size_t)size);
	*val = v;
	return 0;
}
int fx_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
	if (where == EXP + PCI_EXP_SLTCTL && (val & PCI_EXP_SLTCTL_PCC)) {
		power_cmds++;
		mask_at_power_cmd = get32(ERR + PCI_ERR_COR_MASK);
	}
	std::memcpy(cfg + where, &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

pci_sysdata sysdata;
pci_bus bus;
pci_dev port;
pcie_device pcie;
pciehp_controller ctrl;
pciehp_slot slot;

}  // namespace

extern "C" {
bool pciehp_debug;
bool pciehp_poll_mode;
int pciehp_poll_time;
const char *dev_driver_string(const device *) { return "pciehp"; }
const char *dev_name(const device *) { return "0000:00:1c.0:pcie04"; }
const char *slot_name(pciehp_slot *) { return "7"; }
u8 pciehp_handle_attention_button(pciehp_slot *) { return 0; }
u8 pciehp_handle_switch_change(pciehp_slot *) { return 0; }
u8 pciehp_handle_presence_change(pciehp_slot *) { return 0; }
u8 pciehp_handle_power_fault(pciehp_slot *) { return 0; }
void pciehp_queue_pushbutton_work(work_item *) {}
// What only set-up, notification and release reach.
void msleep(unsigned int) {}
void init_timer_key(timer_list *, const char *, void *) {}
timer_list *armed_timer;
void add_timer(timer_list *t) { armed_timer = t; }
int del_timer_sync(timer_list *) { return 0; }
int request_threaded_irq(unsigned int, irq_handler_t, irq_handler_t, unsigned long, const char *, void *) { return -1; }
void free_irq(unsigned int, void *) {}
workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *) { return nullptr; }
void destroy_workqueue(workqueue *) {}
void flush_workqueue(workqueue *) {}
void flush_scheduled_work(void) {}
}

namespace {

struct Hpc : ::testing::Test {
	void SetUp() override
	{
		std::memset(cfg, 0, sizeof(cfg));
		put16(PCI_STATUS, PCI_STATUS_CAP_LIST);
		cfg[PCI_CAPABILITY_LIST] = EXP;
		cfg[EXP] = PCI_CAP_ID_EXP;
		put16(EXP + 2, (u16)(PCIE_RC_PORT << 4 | 2));
		put32(ERR, PCI_EXT_CAP_ID_ERR | (1 << 16));
		mask_at_power_cmd = 0;
		power_cmds = 0;
		bus = pci_bus{};
		bus.ops = &fx_ops;
		bus.sysdata = &sysdata;
		port = pci_dev{};
		port.bus = &bus;
		port.devfn = PCI_DEVFN(0x1c, 0);
		port.hdr_type = 1;
		port.cfg_size = 4096;
		port.is_pcie = 1;
		port.pcie_cap = EXP;
		port.pcie_type = PCIE_RC_PORT;
		pcie = pcie_device{};
		pcie.port = &port;
		std::memset(&ctrl, 0, sizeof(ctrl));
		std::memset(&slot, 0, sizeof(slot));
		ctrl.pcie = &pcie;
		ctrl.slot = &slot;
		ctrl.cap_base = EXP;
		ctrl.slot_cap = PCI_EXP_SLTCAP_PCP;
		// No completion to wait for: the command is written and done.
		ctrl.no_cmd_complete = 1;
		__mutex_init(&ctrl.ctrl_lock, "&ctrl->ctrl_lock", nullptr);
		init_waitqueue_head(&ctrl.queue);
		slot.ctrl = &ctrl;
		(void)host_log_take();
	}
};

// Polling instead of the interrupt: the first poll after 10 seconds, then
// the period of the parameter, 2 seconds for 0 (written back) and for a
// period outside 1 to 60 seconds (left as it is).
TEST_F(Hpc, PollPeriod)
{
	pciehp_poll_mode = true;
	armed_timer = nullptr;
	ASSERT_EQ(pcie_init_notification(&ctrl), 0);
	ASSERT_EQ(armed_timer, &ctrl.poll_timer);
	EXPECT_EQ(ctrl.poll_timer.expires - jiffies, 10ul * HZ);
	const struct {
		int param;
		unsigned long period;
		int param_after;
	} cases[] = {{0, 2, 2}, {61, 2, 61}, {60, 60, 60}, {1, 1, 1}, {-3, 2, -3}, {30, 30, 30}};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.param);
		pciehp_poll_time = k.param;
		armed_timer = nullptr;
		ctrl.poll_timer.function(ctrl.poll_timer.data);
		ASSERT_EQ(armed_timer, &ctrl.poll_timer);
		EXPECT_EQ(ctrl.poll_timer.expires - jiffies, k.period * HZ);
		EXPECT_EQ(pciehp_poll_time, k.param_after);
	}
	pciehp_poll_mode = false;
	pciehp_poll_time = 0;
}

TEST_F(Hpc, LinkSpeedAndWidth)
{
	// Bits outside the fields (link-active reporting and training, the
	// active flag) must not leak into them.
	const struct {
		u32 cap;
		u16 sta;
		pci_bus_speed max_speed, cur_speed;
		int max_width, cur_width;
	} cases[] = {
		{0x00000011, 0x0011, PCIE_SPEED_2_5GT, PCIE_SPEED_2_5GT, 1, 1},
		{0x00100042, 0x2081, PCIE_SPEED_5_0GT, PCIE_SPEED_2_5GT, 4, 8},
		{0x001000c1, 0x28c2, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, 12, 12},
		{0x00000102, 0x0202, PCIE_SPEED_5_0GT, PCIE_SPEED_5_0GT, 16, 32},
		{0x00000203, 0x0000, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, 32, 0},
		{0x000000f1, 0x0035, PCIE_SPEED_2_5GT, PCI_SPEED_UNKNOWN, 0xff, 0xff},
	};
	for (const auto &k : cases) {
		put32(EXP + PCI_EXP_LNKCAP, k.cap);
		put16(EXP + PCI_EXP_LNKSTA, k.sta);
		pci_bus_speed speed = PCI_SPEED_UNKNOWN;
		int width = -1;
		ASSERT_EQ(pciehp_get_max_link_speed(&slot, &speed), 0);
		EXPECT_EQ(speed, k.max_speed) << std::hex << k.cap;
		ASSERT_EQ(pciehp_get_max_lnk_width(&slot, &width), 0);
		EXPECT_EQ(width, k.max_width) << std::hex << k.cap;
		ASSERT_EQ(pciehp_get_cur_link_speed(&slot, &speed), 0);
		EXPECT_EQ(speed, k.cur_speed) << std::hex << k.sta;
		ASSERT_EQ(pciehp_get_cur_lnk_width(&slot, &width), 0);
		EXPECT_EQ(width, k.cur_width) << std::hex << k.sta;
	}
}

// Powering off masks the bad-DLLP report for the command and puts the
// mask back as it was: cleared again where it was clear, left set (by
// whoever set it) where it was set; the other mask bits are untouched.
TEST_F(Hpc, PowerOffMasksBadDllpForTheWhile)
{
	const u32 others = 0x00000001 | 0x2000;
	const struct {
		u32 before;
	} cases[] = {{0}, {others}, {PCI_ERR_COR_BAD_DLLP}, {others | PCI_ERR_COR_BAD_DLLP}};
	for (const auto &k : cases) {
		SetUp();
		put32(ERR + PCI_ERR_COR_MASK, k.before);
		ASSERT_EQ(pciehp_power_off_slot(&slot), 0);
		ASSERT_EQ(power_cmds, 1);
		EXPECT_EQ(mask_at_power_cmd, k.before | PCI_ERR_COR_BAD_DLLP) << std::hex << k.before;
		EXPECT_EQ(get32(ERR + PCI_ERR_COR_MASK), k.before) << std::hex << k.before;
		u16 sltctl;
		std::memcpy(&sltctl, cfg + EXP + PCI_EXP_SLTCTL, 2);
		EXPECT_TRUE(sltctl & PCI_EXP_SLTCTL_PCC);
	}
}

// A port without error reporting powers off all the same.
TEST_F(Hpc, PowerOffWithoutErrorReporting)
{
	put32(ERR, 0);
	put32(ERR + PCI_ERR_COR_MASK, 0);
	ASSERT_EQ(pciehp_power_off_slot(&slot), 0);
	EXPECT_EQ(power_cmds, 1);
	EXPECT_EQ(get32(ERR + PCI_ERR_COR_MASK), 0u);
}

}  // namespace
