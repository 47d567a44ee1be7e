// The hot-plug slot's state machine over a simulated controller: the
// attention button's window, its cancel, presses during an action,
// administrator requests in every state, surprise removal, and what an
// enable that fails leaves behind. Work items are collected, not run,
// so that each test decides when a window ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "drivers/pci/hotplug/pciehp.h"

namespace {

struct Hw {
	u8 adapter = 1, power = 0, latch = 0, fault = 0;
	int link = 0, configure = 0;
	std::string ops;
	std::vector<work_item *> queued;	/* system and pciehpd work, in order */
	delayed_work *armed = nullptr;
	unsigned long armed_delay = 0;
} hw;

pciehp_controller ctrl;
pciehp_slot slot;
pcie_device pcie;
pci_dev port;
pci_bus sub;
pci_sysdata sysdata;
hotplug_slot hs;
hotplug_slot_info info;

}  // namespace

extern "C" {
bool pciehp_debug;
bool pciehp_poll_mode;
workqueue *pciehp_wq = (workqueue *)&hw;
const char *dev_driver_string(const device *) { return "pciehp"; }
const char *dev_name(const device *) { return "0000:00:1c.0:pcie04"; }
const char *slot_name(pciehp_slot *) { return "7"; }
int pciehp_get_adapter_status(pciehp_slot *, u8 *v) { *v = hw.adapter; return 0; }
int pciehp_get_latch_status(pciehp_slot *, u8 *v) { *v = hw.latch; return 0; }
int pciehp_get_power_status(pciehp_slot *, u8 *v) { *v = hw.power; return 0; }
int pciehp_get_attention_status(pciehp_slot *, u8 *v) { *v = 0; return 0; }
int pciehp_query_power_fault(pciehp_slot *) { return hw.fault; }
int pciehp_set_attention_status(pciehp_slot *, u8 v) { hw.ops += "attn" + std::to_string(v) + " "; return 0; }
void pciehp_green_led_on(pciehp_slot *) { hw.ops += "led-on "; }
void pciehp_green_led_off(pciehp_slot *) { hw.ops += "led-off "; }
void pciehp_green_led_blink(pciehp_slot *) { hw.ops += "led-blink "; }
int pciehp_power_on_slot(pciehp_slot *) { hw.ops += "power-on "; hw.power = 1; return 0; }
int pciehp_power_off_slot(pciehp_slot *) { hw.ops += "power-off "; hw.power = 0; return 0; }
int pciehp_check_link_status(pciehp_controller *) { return hw.link; }
int pciehp_configure_device(pciehp_slot *) { hw.ops += "configure "; return hw.configure; }
int pciehp_unconfigure_device(pciehp_slot *) { hw.ops += "unconfigure "; return 0; }
int pci_hp_change_slot_info(hotplug_slot *, hotplug_slot_info *) { return 0; }
int schedule_work(work_item *w) { hw.queued.push_back(w); return 1; }
int queue_work(workqueue *, work_item *w) { hw.queued.push_back(w); return 1; }
int schedule_delayed_work(delayed_work *w, unsigned long delay)
{
	hw.armed = w;
	hw.armed_delay = delay;
	return 1;
}
int del_timer(timer_list *) { bool was = hw.armed; hw.armed = nullptr; return was; }
void msleep(unsigned int) {}
void init_timer_key(timer_list *, const char *, void *) {}
}

namespace {

const u32 CAP_ALL = PCI_EXP_SLTCAP_ABP | PCI_EXP_SLTCAP_PCP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP;

struct Slot : ::testing::Test {
	void SetUp() override
	{
		hw = Hw{};
		std::memset(&ctrl, 0, sizeof(ctrl));
		std::memset(&slot, 0, sizeof(slot));
		sub = pci_bus{};
		sub.number = 1;
		sub.sysdata = &sysdata;
		port = pci_dev{};
		port.subordinate = &sub;
		pcie.port = &port;
		ctrl.pcie = &pcie;
		ctrl.slot = &slot;
		ctrl.slot_cap = CAP_ALL;
		slot.ctrl = &ctrl;
		hs = hotplug_slot{};
		hs.info = &info;
		slot.hotplug_slot = &hs;
		__mutex_init(&slot.lock, "&slot->lock", nullptr);
		INIT_DELAYED_WORK(&slot.work, pciehp_queue_pushbutton_work);
		(void)host_log_take();
	}
	// Runs what was queued (and what that queues), in order.
	void run_queued()
	{
		while (!hw.queued.empty()) {
			work_item *w = hw.queued.front();
			hw.queued.erase(hw.queued.begin());
			w->func(w);
		}
	}
	void end_window()
	{
		ASSERT_EQ(hw.armed, &slot.work);
		hw.armed = nullptr;
		slot.work.work.func(&slot.work.work);
		run_queued();
	}
	void press()
	{
		(void)pciehp_handle_attention_button(&slot);
		run_queued();
	}
	// A fresh slot of capabilities CAP, its adapter, latch and power as given.
	void fresh(u32 cap, u8 adapter, u8 latch, u8 power)
	{
		SetUp();
		ctrl.slot_cap = cap;
		hw.adapter = adapter;
		hw.latch = latch;
		hw.power = power;
	}
	// The operations that ran and, where LINE is given, that it was logged.
	void expect_ran(const char *ops, const char *line)
	{
		EXPECT_EQ(hw.ops, ops);
		std::string log = host_log_take();
		if (line) {
			EXPECT_NE(log.find(line), std::string::npos) << log;
		}
	}
};

bool has(const std::string &log, const char *line) { return log.find(line) != std::string::npos; }

TEST_F(Slot, ButtonOpensAWindowThatPowersOn)
{
	hw.power = 0;
	press();
	EXPECT_EQ(slot.state, SLOT_BLINKING_ON);
	EXPECT_EQ(hw.armed_delay, 5u * HZ);
	EXPECT_EQ(hw.ops, "led-blink attn0 ");
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "pciehp 0000:00:1c.0:pcie04: Button pressed on Slot(7)\n")) << log;
	EXPECT_TRUE(has(log, "PCI slot #7 - powering on due to button press.\n")) << log;
	hw.ops.clear();
	end_window();
	EXPECT_EQ(slot.state, SLOT_STATIC);
	EXPECT_EQ(hw.ops, "power-on led-blink configure led-on ");
	EXPECT_EQ(hw.power, 1);
}

TEST_F(Slot, ButtonOnPoweredSlotPowersOff)
{
	hw.power = 1;
	press();
	EXPECT_EQ(slot.state, SLOT_BLINKING_OFF);
	hw.ops.clear();
	end_window();
	EXPECT_EQ(slot.state, SLOT_STATIC);
	EXPECT_EQ(hw.ops, "unconfigure power-off led-off ");
}

// A second press within the window cancels it, and the indicator goes
// back to what the slot's power says.
TEST_F(Slot, SecondPressCancels)
{
	const struct {
		u8 power;
		const char *led;
	} cases[] = {{0, "led-off attn0 "}, {1, "led-on attn0 "}};
	for (const auto &k : cases) {
		SetUp();
		hw.power = k.power;
		press();
		hw.ops.clear();
		press();
		EXPECT_EQ(slot.state, SLOT_STATIC);
		EXPECT_EQ(hw.armed, nullptr);
		EXPECT_EQ(hw.ops, k.led);
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, "Button cancel on Slot(7)\n")) << log;
		EXPECT_TRUE(has(log, "PCI slot #7 - action canceled due to button press\n")) << log;
		EXPECT_EQ(hw.power, k.power);
	}
}

// A window whose run was already under way when it was cancelled finds
// the slot static and does nothing.
TEST_F(Slot, CancelledWindowRunDoesNothing)
{
	press();
	slot.state = SLOT_STATIC;
	hw.ops.clear();
	slot.work.work.func(&slot.work.work);
	run_queued();
	EXPECT_EQ(hw.ops, "");
	EXPECT_EQ(slot.state, SLOT_STATIC);
}

TEST_F(Slot, PressWhileBusyIsIgnored)
{
	const struct {
		u8 state;
		const char *line;
	} cases[] = {
		{SLOT_POWERING_ON, "Button ignore on Slot(7)\n"},
		{SLOT_POWERING_OFF, "Button ignore on Slot(7)\n"},
		{9, "<4>pciehp 0000:00:1c.0:pcie04: Not a valid state\n"},
	};
	for (const auto &k : cases) {
		SetUp();
		slot.state = k.state;
		press();
		EXPECT_EQ(slot.state, k.state);
		EXPECT_EQ(hw.ops, "");
		EXPECT_EQ(hw.armed, nullptr);
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, k.line)) << log;
	}
}

// The "power" file's requests in every state.
TEST_F(Slot, AdministratorRequests)
{
	const struct {
		u8 state;
		bool enable;
		u8 power;
		int rc;
		const char *ops;
		const char *line;
	} cases[] = {
		{SLOT_STATIC, true, 0, 0, "power-on led-blink configure led-on ", nullptr},
		{SLOT_STATIC, false, 1, 0, "unconfigure power-off led-off ", nullptr},
		{SLOT_STATIC, true, 1, -EINVAL, "", "Already enabled on slot(7)\n"},
		{SLOT_STATIC, false, 0, -EINVAL, "", "Already disabled on slot(7)\n"},
		{SLOT_BLINKING_ON, true, 0, 0, "power-on led-blink configure led-on ", nullptr},
		{SLOT_BLINKING_ON, false, 0, -ENODEV, "", "Already disabled on slot 7\n"},
		{SLOT_BLINKING_OFF, true, 1, -ENODEV, "", "Already enabled on slot 7\n"},
		{SLOT_BLINKING_OFF, false, 1, 0, "unconfigure power-off led-off ", nullptr},
		{SLOT_POWERING_ON, true, 0, -ENODEV, "", "Slot 7 is already in powering on state\n"},
		{SLOT_POWERING_ON, false, 0, -ENODEV, "", "Already disabled on slot 7\n"},
		{SLOT_POWERING_OFF, true, 1, -ENODEV, "", "Already enabled on slot 7\n"},
		{SLOT_POWERING_OFF, false, 1, -ENODEV, "", "Slot 7 is already in powering off state\n"},
		{7, true, 0, -ENODEV, "", "<3>pciehp 0000:00:1c.0:pcie04: Not a valid state on slot 7\n"},
		{7, false, 0, -ENODEV, "", "<3>pciehp 0000:00:1c.0:pcie04: Not a valid state on slot 7\n"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::to_string(k.state) + (k.enable ? " enable" : " disable"));
		SetUp();
		slot.state = k.state;
		hw.power = k.power;
		if (k.state == SLOT_BLINKING_ON || k.state == SLOT_BLINKING_OFF)
			hw.armed = &slot.work;
		int rc = k.enable ? pciehp_sysfs_enable_slot(&slot) : pciehp_sysfs_disable_slot(&slot);
		EXPECT_EQ(rc, k.rc);
		expect_ran(k.ops, k.line);
		bool acted = k.rc == 0 || k.line == nullptr || std::string(k.line).find("(7)") != std::string::npos;
		EXPECT_EQ(slot.state, acted ? SLOT_STATIC : k.state);
		// A request that acted during a window has cancelled it.
		if (rc == 0) {
			EXPECT_EQ(hw.armed, nullptr);
		}
	}
}

TEST_F(Slot, EnableChecks)
{
	const struct {
		const char *name;
		u32 cap;
		u8 adapter, latch, power, fault;
		int link, configure;
		int rc;
		const char *ops;
		const char *line;
	} cases[] = {
		{"no adapter", CAP_ALL, 0, 0, 0, 0, 0, 0, -ENODEV, "", "No adapter on slot(7)\n"},
		{"latch open", CAP_ALL | PCI_EXP_SLTCAP_MRLSP, 1, 1, 0, 0, 0, 0, -ENODEV, "", "Latch open on slot(7)\n"},
		{"link does not train", CAP_ALL, 1, 0, 0, 0, -1, 0, -1, "power-on led-blink power-off led-off attn1 ",
		 "Failed to check link status\n"},
		{"power fault", CAP_ALL, 1, 0, 0, 1, 0, 0, -EIO, "power-on led-blink power-off led-off attn1 ", nullptr},
		{"nothing found", CAP_ALL, 1, 0, 0, 0, 0, -ENODEV, -ENODEV,
		 "power-on led-blink configure power-off led-off attn1 ", "Cannot add device at 0000:01:00\n"},
		{"no power controller or indicators", PCI_EXP_SLTCAP_ABP, 1, 0, 1, 0, 0, 0, 0, "configure ", nullptr},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		fresh(k.cap, k.adapter, k.latch, k.power);
		hw.fault = k.fault;
		hw.link = k.link;
		hw.configure = k.configure;
		EXPECT_EQ(pciehp_enable_slot(&slot), k.rc);
		expect_ran(k.ops, k.line);
	}
}

// A disable asks for an adapter only where it cannot be removed by surprise.
TEST_F(Slot, DisableChecks)
{
	const struct {
		const char *name;
		u32 cap;
		u8 adapter, latch, power;
		int rc;
		const char *ops;
		const char *line;
	} cases[] = {
		{"no adapter", CAP_ALL, 0, 0, 1, -ENODEV, "", "No adapter on slot(7)\n"},
		{"no adapter, surprise removal", CAP_ALL | PCI_EXP_SLTCAP_HPS, 0, 0, 1, 0,
		 "unconfigure power-off led-off ", nullptr},
		{"latch open", CAP_ALL | PCI_EXP_SLTCAP_MRLSP, 1, 1, 1, -ENODEV, "", "Latch open on slot(7)\n"},
		{"already off", CAP_ALL, 1, 0, 0, -EINVAL, "", "Already disabled on slot(7)\n"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		fresh(k.cap, k.adapter, k.latch, k.power);
		EXPECT_EQ(pciehp_disable_slot(&slot), k.rc);
		expect_ran(k.ops, k.line);
	}
}

// Presence changes act only on slots that allow surprise removal.
TEST_F(Slot, SurpriseRemoval)
{
	const struct {
		u32 cap;
		u8 adapter, power;
		const char *ops;
	} cases[] = {
		{CAP_ALL | PCI_EXP_SLTCAP_HPS, 0, 1, "unconfigure power-off led-off "},
		{CAP_ALL | PCI_EXP_SLTCAP_HPS, 1, 0, "power-on led-blink configure led-on "},
		{CAP_ALL, 0, 1, ""},
		{CAP_ALL, 1, 0, ""},
	};
	for (const auto &k : cases) {
		SetUp();
		ctrl.slot_cap = k.cap;
		hw.adapter = k.adapter;
		hw.power = k.power;
		(void)pciehp_handle_presence_change(&slot);
		run_queued();
		EXPECT_EQ(hw.ops, k.ops) << k.cap << " adapter " << (int)k.adapter;
		EXPECT_EQ(slot.state, SLOT_STATIC);
	}
}

// Each two-way event reports the state it read, in its own words, and
// says the interrupt was its business.
TEST_F(Slot, EventsReportTheStateTheyRead)
{
	const struct {
		const char *name;
		u8 (*handle)(pciehp_slot *);
		u8 latch, adapter, fault;
		const char *line;
		const char *not_line;
	} cases[] = {
		{"latch opened", pciehp_handle_switch_change, 1, 1, 0, "Latch open on Slot(7)\n", "Latch close"},
		{"latch closed", pciehp_handle_switch_change, 0, 1, 0, "Latch close on Slot(7)\n", "Latch open"},
		{"card in", pciehp_handle_presence_change, 0, 1, 0, "Card present on Slot(7)\n", "Card not present"},
		{"card out", pciehp_handle_presence_change, 0, 0, 0, "Card not present on Slot(7)\n", "Card present"},
		{"fault cleared", pciehp_handle_power_fault, 0, 1, 0, "Power fault cleared on Slot(7)\n",
		 "Power fault bit"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		hw.latch = k.latch;
		hw.adapter = k.adapter;
		hw.fault = k.fault;
		EXPECT_EQ(k.handle(&slot), 1);
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, k.line)) << log;
		EXPECT_FALSE(has(log, k.not_line)) << log;
		run_queued();
	}
}

TEST_F(Slot, PowerFaultLightsAttention)
{
	hw.fault = 1;
	EXPECT_EQ(pciehp_handle_power_fault(&slot), 1);
	run_queued();
	EXPECT_EQ(hw.ops, "attn1 led-off ");
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "Power fault on Slot(7)\n")) << log;
	EXPECT_TRUE(has(log, "Power fault bit 0 set\n")) << log;
}

}  // namespace
