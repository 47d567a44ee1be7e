// The error-reporting service's handling over fixture functions: a root
// port 00:1c.0 with the capability, two functions below it (01:00.0 with
// the capability and an error-aware driver, 01:00.1 without a driver):
// which functions a report is pinned on, what is printed, and which
// recovery steps the drivers are taken through for each vote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/aer.h"
#include "vorix/moduleparam.h"
#include "vorix/pcieport_if.h"
#include "drivers/pci/pcie/aer/aerdrv.h"

namespace {

// Indexed by bus number, devfn and register offset, so the accessors below work only for buses 0
// and 1. Each function has 4096 bytes because its error-reporting registers start at 0x100, beyond
// the first 256 bytes.
u8 cfg[2][256][4096];

// A one- or two-byte read fills the low bytes of a zeroed word, so the caller gets the value
// zero-extended on a little-endian host.
int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &cfg[bus->number][devfn][where], (size_t)size);
	*val = v;
	return 0;
}
// Status registers clear the bits written as 1; the rest is plain memory.
int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	u8 *c = cfg[bus->number][devfn];
	// The offsets assume the error-reporting capability sits at 0x100, where make_fn puts it.
	// Moving it there without changing this test would turn the status registers into plain
	// memory, and the checks that a status was cleared would fail.
	bool w1c = where == 0x100 + PCI_ERR_UNCOR_STATUS || where == 0x100 + PCI_ERR_COR_STATUS ||
		   where == 0x100 + PCI_ERR_ROOT_STATUS;
	if (w1c) {
		u32 old;
		std::memcpy(&old, c + where, 4);
		// Bits written as 0 survive: with 0x11000 pending, writing 0x1000 leaves 0x10000. The
		// whole word is updated whatever size was passed.
		old &= ~val;
		std::memcpy(c + where, &old, 4);
		return 0;
	}
	std::memcpy(c + where, &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

// Each driver hook and the link reset append their name and a space. Tests compare the entire
// string, so a step that is missing, repeated or out of order shows up.
std::string trace;
// What the hooks below answer. A test sets these before it calls report(), and SetUp puts these
// same defaults back.
pci_ers_result_t vote_detected = ERS_RESULT_CAN_RECOVER;
pci_ers_result_t vote_mmio = ERS_RESULT_RECOVERED;
pci_ers_result_t vote_slot = ERS_RESULT_RECOVERED;
pci_ers_result_t vote_reset = ERS_RESULT_RECOVERED;

pci_ers_result_t drv_detected(pci_dev *, pci_channel_state_t state)
{
	// The channel state goes in as its number, so the expected traces tell a non-fatal error,
	// detected(1), from a fatal one, detected(2).
	trace += "detected(" + std::to_string(state) + ") ";
	return vote_detected;
}
pci_ers_result_t drv_mmio(pci_dev *)
{
	trace += "mmio ";
	return vote_mmio;
}
pci_ers_result_t drv_slot(pci_dev *)
{
	trace += "slot_reset ";
	return vote_slot;
}
void drv_resume(pci_dev *) { trace += "resume "; }

// Filled by position: the third hook is left null, and the slot-reset hook is the fourth.
// Reordering the entries would connect the wrong functions.
const pci_error_handlers handlers = {drv_detected, drv_mmio, nullptr, drv_slot, drv_resume};
pci_driver aware_driver;

// Takes the place of the port service's link reset. Its vote decides whether a fatal error goes
// on: with ERS_RESULT_DISCONNECT the trace ends right after "reset_link ".
pci_ers_result_t fake_reset_link(pci_dev *) { trace += "reset_link "; return vote_reset; }
pcie_port_service_driver aer_sdrv;

// The devices and buses of one test. The C functions below get no context argument that leads to
// the fixture, so they reach it through the global topo, which SetUp must point at the live object
// first.
struct Topo {
	pci_sysdata sysdata{};
	pci_bus bus[2]{};
	pci_dev rp{}, ep{}, ep2{};
	pcie_port_data port_data{PCIE_RC_PORT, PCIE_PORT_MSI_MODE};
	pcie_device aer_dev{};
	// When false, device_for_each_child finds no service below the root port, which is how the "no
	// link-reset support" case comes about.
	bool with_aer_service = true;
	std::vector<pci_dev *> more;	/* further functions on bus 1, walked after ep2 */
} *topo;

}  // namespace

extern "C" {
bus_type pcie_port_bus_type = {.name = "pci_express"};
// Supplies the first word of each log line. Any function other than the root port and 01:00.0 is
// "pci", which is why the driverless 01:00.1 is expected as "pci 0000:01:00.1".
const char *dev_driver_string(const device *dev)
{
	if (dev == &topo->rp.dev)
		return "pcieport";
	if (dev == &topo->ep.dev)
		return "aware";
	return "pci";
}
int pci_is_enabled(pci_dev *) { return 1; }
void *dev_get_drvdata(const device *dev) { return dev == &topo->rp.dev ? &topo->port_data : nullptr; }
// Visits the end points in a fixed order: ep, ep2, then those in more. It does not descend into
// further buses and never passes the root port itself. A nonzero return from the callback ends the
// walk.
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *data)
{
	std::vector<pci_dev *> devs = {&topo->ep, &topo->ep2};
	devs.insert(devs.end(), topo->more.begin(), topo->more.end());
	for (pci_dev *d : devs)
		if (d->bus == top && cb(d, data))
			return;
}
// The root port has at most one child, the error-reporting service, so the callback's result is
// returned as it is. Other parents have no children.
int device_for_each_child(device *parent, void *data, int (*fn)(device *, void *))
{
	if (parent == &topo->rp.dev && topo->with_aer_service)
		return fn(&topo->aer_dev.device, data);
	return 0;
}
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
int host_warnings;
void warn_slowpath_null(const char *, int) { host_warnings++; }
}

namespace {

void put16(u8 *c, int at, u16 v) { std::memcpy(c + at, &v, 2); }
void put32(u8 *c, int at, u32 v) { std::memcpy(c + at, &v, 4); }
u32 get32(const u8 *c, int at)
{
	u32 v;
	std::memcpy(&v, c + at, 4);
	return v;
}

// A function with a PCI Express capability at 0x40 of the given port
// type and the error-reporting capability at 0x100.
void make_fn(u8 *c, u16 vendor, u16 device, u8 hdr, int type, bool aer)
{
	std::memset(c, 0, 4096);
	put16(c, PCI_VENDOR_ID, vendor);
	put16(c, PCI_DEVICE_ID, device);
	c[PCI_HEADER_TYPE] = hdr;
	// The capability-list bit must be set for the pointer at PCI_CAPABILITY_LIST to count. The
	// next-pointer byte at 0x41 stays zero from the memset, which ends the list after one entry.
	put16(c, PCI_STATUS, PCI_STATUS_CAP_LIST);
	c[PCI_CAPABILITY_LIST] = 0x40;
	c[0x40] = PCI_CAP_ID_EXP;
	// The port type goes in bits 4 to 7 and capability version 2 in the low four bits, so an end
	// point of type 0 gets 0x0002.
	put16(c, 0x42, (u16)(type << 4 | 2));
	// Error reporting starts switched on, so the test of the switches has bits to clear.
	put16(c, 0x40 + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_REPORT_MASK);
	// An extended capability header: the ID in the low 16 bits, version 1 from bit 16, and a zero
	// next offset that ends the list. Without it the word at 0x100 stays zero and the function has
	// no extended capabilities.
	if (aer)
		put32(c, 0x100, PCI_EXT_CAP_ID_ERR | (1 << 16));
}

struct Aer : ::testing::Test {
	Topo t;
	// Runs once per test by itself, and again by hand for each row of the table tests, so it must
	// undo whatever a row changes. It leaves with_aer_service and more alone; tests that alter
	// them have to set them themselves.
	void SetUp() override
	{
		topo = &t;
		trace.clear();
		vote_detected = ERS_RESULT_CAN_RECOVER;
		vote_mmio = ERS_RESULT_RECOVERED;
		vote_slot = ERS_RESULT_RECOVERED;
		vote_reset = ERS_RESULT_RECOVERED;
		// Must come before the setup calls, which write each function's registers into this array.
		std::memset(cfg, 0, sizeof(cfg));
		for (int b = 0; b < 2; b++) {
			t.bus[b].number = (unsigned char)b;
			t.bus[b].ops = &fx_ops;
			t.bus[b].sysdata = &t.sysdata;
		}
		t.bus[1].parent = &t.bus[0];
		// Ties the lower bus to the root port, so that code starting from an end point can find
		// the port upstream of it. The subordinate pointer set further down gives the opposite
		// direction.
		t.bus[1].self = &t.rp;
		// Fills in both the pci_dev fields and the matching config bytes. The two have to agree,
		// since code may use the cached type and capability offset or read the registers.
		auto setup = [&](pci_dev &d, int b, unsigned devfn, u8 hdr, int type, bool aer, const char *name) {
			d.bus = &t.bus[b];
			d.devfn = devfn;
			d.cfg_size = 4096;
			d.hdr_type = hdr;
			d.pcie_type = (u8)type;
			d.pcie_cap = 0x40;
			d.is_pcie = 1;
			d.error_state = CHANNEL_NORMAL;
			d.dev.kobj.name = name;
			d.vendor = 0x1b36;
			d.device = 0x000c;
			make_fn(cfg[b][devfn], 0x1b36, 0x000c, hdr, type, aer);
		};
		// Device 0x1c, function 0 gives devfn 0xe0, hence the identity 00e0 in the expected log
		// lines: bus 0 in the high byte, devfn in the low byte.
		setup(t.rp, 0, PCI_DEVFN(0x1c, 0), 1, PCIE_RC_PORT, true, "0000:00:1c.0");
		setup(t.ep, 1, PCI_DEVFN(0, 0), 0, 0, true, "0000:01:00.0");
		setup(t.ep2, 1, PCI_DEVFN(0, 1), 0, 0, false, "0000:01:00.1");
		t.rp.subordinate = &t.bus[1];
		aware_driver = pci_driver{};
		aware_driver.name = "aware";
		aware_driver.err_handler = &handlers;
		t.ep.driver = &aware_driver;
		aer_sdrv = pcie_port_service_driver{};
		aer_sdrv.name = "aer";
		aer_sdrv.reset_link = fake_reset_link;
		aer_sdrv.service = PCIE_PORT_SERVICE_AER;
		// This is the child that device_for_each_child hands out. It carries the port, the service
		// number, the port bus type and the driver whose reset_link is the fake one.
		t.aer_dev.port = &t.rp;
		t.aer_dev.service = PCIE_PORT_SERVICE_AER;
		t.aer_dev.device.bus = &pcie_port_bus_type;
		t.aer_dev.device.driver = &aer_sdrv.driver;
		(void)host_log_take();
	}
	u8 *c(pci_dev &d) { return cfg[d.bus->number][d.devfn]; }
	// Handles one report as if the root port had raised it, before returning, so trace and log can
	// be checked at once. In status, bit 0 is a correctable error, bit 2 an uncorrectable one, bit
	// 3 several uncorrectable ones and bit 6 a fatal one. The low half of id names the source of
	// the correctable error, the high half that of the uncorrectable one.
	void report(u32 status, u32 id)
	{
		aer_err_source e = {status, id};
		aer_isr_one_error(&t.aer_dev, &e);
	}
};

bool has(const std::string &log, const char *line) { return log.find(line) != std::string::npos; }

TEST(AerVote, MergeRule)
{
	// NONE leaves the running vote as it was. NEED_RESET wins over DISCONNECT in either order,
	// while DISCONNECT holds against RECOVERED, so the merge is not a plain "worst vote wins".
	const struct {
		pci_ers_result_t old_, new_, want;
	} cases[] = {
		{ERS_RESULT_CAN_RECOVER, ERS_RESULT_NONE, ERS_RESULT_CAN_RECOVER},
		{ERS_RESULT_CAN_RECOVER, ERS_RESULT_NEED_RESET, ERS_RESULT_NEED_RESET},
		{ERS_RESULT_RECOVERED, ERS_RESULT_DISCONNECT, ERS_RESULT_DISCONNECT},
		{ERS_RESULT_DISCONNECT, ERS_RESULT_NEED_RESET, ERS_RESULT_NEED_RESET},
		{ERS_RESULT_DISCONNECT, ERS_RESULT_RECOVERED, ERS_RESULT_DISCONNECT},
		{ERS_RESULT_NEED_RESET, ERS_RESULT_RECOVERED, ERS_RESULT_NEED_RESET},
		{ERS_RESULT_NEED_RESET, ERS_RESULT_DISCONNECT, ERS_RESULT_NEED_RESET},
	};
	for (const auto &k : cases)
		EXPECT_EQ(merge_recovery_vote(k.old_, k.new_), k.want) << k.old_ << " + " << k.new_;
}

TEST(AerRing, HoldsNinetyNineAndWraps)
{
	static aer_rpc rpc;
	// The ring is static and outlives the test, so it is emptied here in case the test is repeated
	// in the same process.
	std::memset(&rpc, 0, sizeof(rpc));
	int queued = 0;
	for (int i = 0; i < 100; i++)
		queued += aer_ring_put(&rpc, 1, (u32)i);
	EXPECT_EQ(queued, 99);	/* the hundredth is dropped */
	aer_err_source e;
	for (int i = 0; i < 99; i++) {
		ASSERT_TRUE(aer_ring_get(&rpc, &e));
		EXPECT_EQ(e.id, (u32)i);
	}
	EXPECT_FALSE(aer_ring_get(&rpc, &e));
	// Past the wrap the ring still takes and gives in order.
	for (int i = 0; i < 50; i++)
		ASSERT_TRUE(aer_ring_put(&rpc, 4, 1000u + i));
	for (int i = 0; i < 50; i++) {
		ASSERT_TRUE(aer_ring_get(&rpc, &e));
		EXPECT_EQ(e.id, 1000u + i);
	}
}

TEST(AerSource, PlatformIdentity)
{
	// This device has no bus, so the answer can rest only on vendor, device and devfn. A known
	// port yields the same 16-bit identity in both halves: devfn (3,1) is 3 * 8 + 1 = 0x19, giving
	// 0x00190019. Unknown devices, and a known device number under another vendor, return the
	// fallback passed in.
	pci_dev rp{};
	const struct {
		u16 vendor, device;
		unsigned devfn;
		u32 want;
	} cases[] = {
		{0x8086, 0x3c0a, 0, 0x05000500}, {0x8086, 0x3721, 0, 0x01000100}, {0x8086, 0x0e09, 0, 0x04000400},
		{0x8086, 0x7270, PCI_DEVFN(3, 1), 0x00190019}, {0x8086, 0x1234, 0, 0xdeadbeef},
		{0x1b36, 0x3c0a, 0, 0xdeadbeef},
	};
	for (const auto &k : cases) {
		rp.vendor = k.vendor;
		rp.device = k.device;
		rp.devfn = k.devfn;
		EXPECT_EQ(aer_platform_source_id(&rp, 0xdeadbeef), k.want) << std::hex << k.device;
	}
}

// Which function a report is pinned on, and the lines printed for it.
TEST_F(Aer, SourceParsing)
{
	// Each row seeds the status registers and sends one report. Root status 0x05 has bits 0 and 2
	// set, so a correctable and an uncorrectable error are handled from a single report, in that
	// order. The strings in lines must appear in the given order; those in absent must not appear
	// at all.
	const struct {
		const char *name;
		u32 root_status, id;
		u32 ep_uncor, ep_cor, rp_uncor;
		bool nosource;
		std::vector<const char *> lines;
		std::vector<const char *> absent;
	} cases[] = {
		{"correctable first, then uncorrectable", 0x05, 0x01000100, 0x1000, 0x1, 0, false,
		 {"pcieport 0000:00:1c.0: AER: Corrected error received: id=0100\n",
		  "aware 0000:01:00.0: PCIE Bus Error: severity=Corrected, type=Physical Layer, id=0100(Receiver ID)\n",
		  "aware 0000:01:00.0:    [ 0] Receiver Error         (First)\n",
		  "pcieport 0000:00:1c.0: AER: Uncorrected (Non-Fatal) error received: id=0100\n",
		  "aware 0000:01:00.0:    [12] Poisoned TLP           (First)\n"},
		 {"is reported first"}},
		{"bus 0 identity: found by the status registers", 0x04, 0x00e00000, 0, 0, 0x00100000, false,
		 {"pcieport 0000:00:1c.0: AER: Uncorrected (Non-Fatal) error received: id=00e0\n",
		  "pcieport 0000:00:1c.0: PCIE Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=00e0(Requester ID)\n",
		  "pcieport 0000:00:1c.0:    [20] Unsupported Request   \n"},
		 {"can't find device"}},
		{"the identity wins over another function's status", 0x04, 0x01000100, 0x1000, 0, 0x1000, false,
		 {"aware 0000:01:00.0: PCIE Bus Error: severity=Uncorrected (Non-Fatal)"},
		 {"pcieport 0000:00:1c.0: PCIE Bus Error"}},
		{"without source ids the status registers decide", 0x04, 0x01000100, 0x1000, 0, 0x1000, true,
		 {"pcieport 0000:00:1c.0: PCIE Bus Error: severity=Uncorrected (Non-Fatal)"},
		 {"aware 0000:01:00.0: PCIE Bus Error"}},
		{"identity of nobody", 0x04, 0x02000200, 0, 0, 0, false,
		 {"pcieport 0000:00:1c.0: can't find device of ID0200\n"}, {"PCIE Bus Error"}},
		{"fatal on an end point: registers left unread", 0x44, 0x01000100, 0x10, 0, 0, false,
		 {"AER: Uncorrected (Fatal) error received: id=0100\n",
		  "aware 0000:01:00.0: PCIE Bus Error: severity=Uncorrected (Fatal), type=Unaccessible, id=0100(Unregistered Agent ID)\n"},
		 {}},
		{"multiple: every reporter printed first", 0x0c, 0x01000100, 0x8000, 0, 0x10, false,
		 {"AER: Multiple Uncorrected (Non-Fatal) error received: id=0100\n",
		  "pcieport 0000:00:1c.0: PCIE Bus Error: severity=Uncorrected (Non-Fatal), type=Data Link Layer",
		  "aware 0000:01:00.0: PCIE Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=0100(Completer ID)\n",
		  "aware 0000:01:00.0:   Error of this Agent(0100) is reported first\n",
		  "pcieport 0000:00:1c.0: broadcast error_detected message\n"},
		 {"pcieport 0000:00:1c.0:   Error of this Agent"}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		// put32 stores straight into the array and bypasses fx_write, so these writes set status
		// bits instead of clearing them.
		put32(c(t.ep), 0x100 + PCI_ERR_UNCOR_STATUS, k.ep_uncor);
		put32(c(t.ep), 0x100 + PCI_ERR_COR_STATUS, k.ep_cor);
		// The pointer is a bit number: 12 matches status 0x1000, so that line gets "(First)". The
		// root port's pointer stays 0, so its bit 20 is printed without the mark.
		put32(c(t.ep), 0x100 + PCI_ERR_CAP, 12);	/* first error: poisoned TLP */
		put32(c(t.rp), 0x100 + PCI_ERR_UNCOR_STATUS, k.rp_uncor);
		nosourceid = k.nosource;
		report(k.root_status, k.id);
		std::string log = host_log_take();
		size_t at = 0;
		for (const char *l : k.lines) {
			size_t f = log.find(l, at);
			EXPECT_NE(f, std::string::npos) << "missing, or out of order: " << l << "\n" << log;
			// A missing line leaves the position unchanged, so the lines after it are still looked
			// for from the last match and one failure does not cause others. The position stays at
			// the start of a match, not its end.
			if (f != std::string::npos)
				at = f;
		}
		for (const char *l : k.absent)
			EXPECT_FALSE(has(log, l)) << l << "\n" << log;
	}
	// nosourceid is a global switch that SetUp does not touch. Left on, it would make later tests
	// ignore the source identities they send.
	nosourceid = false;
}

// A correctable error only has its status cleared: the empty trace shows that no driver hook ran.
// The saved error record still holds 0x40 after the register itself reads 0.
TEST_F(Aer, CorrectableIsClearedNotRecovered)
{
	put32(c(t.ep), 0x100 + PCI_ERR_COR_STATUS, 0x40);
	report(0x01, 0x0100);
	EXPECT_EQ(get32(c(t.ep), 0x100 + PCI_ERR_COR_STATUS), 0u);
	EXPECT_EQ(trace, "");
	EXPECT_EQ(aer_get_cur_err_info()->status, 0x40u);
}

TEST_F(Aer, HeaderLogAndUnknownBits)
{
	// Bit 18 is a known error and bit 1 has no name, so one status word, 0x00040002, exercises
	// both kinds of line. The first-error pointer of 18 puts the mark on the known one.
	put32(c(t.ep), 0x100 + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_MALF_TLP | 0x2);
	put32(c(t.ep), 0x100 + PCI_ERR_CAP, 18);
	const u32 tlp[4] = {0x4a000001, 0x01000004, 0x00000000, 0xfeedbeef};
	for (int i = 0; i < 4; i++)
		put32(c(t.ep), 0x100 + PCI_ERR_HEADER_LOG + 4 * i, tlp[i]);
	report(0x04, 0x01000100);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "aware 0000:01:00.0:    [ 1] Unknown Error Bit\n")) << log;
	EXPECT_TRUE(has(log, "aware 0000:01:00.0:    [18] Malformed TLP          (First)\n")) << log;
	EXPECT_TRUE(has(log, "aware 0000:01:00.0:   TLP Header: 4a000001 01000004 00000000 feedbeef\n")) << log;
	EXPECT_TRUE(has(log, "aware 0000:01:00.0:   device [1b36:000c] error status/mask=00040002/00000000\n")) << log;
}

// A multiple error collects at most five reporters; a sixth one is left
// out of the log and of the recovery.
TEST_F(Aer, MultipleErrorHoldsFiveReporters)
{
	// Static because the names are kept by pointer in the devices, and the devices by pointer in
	// the walk list. Each entry is reset in the loop, so nothing carries over from an earlier run.
	static pci_dev more[6];
	static char names[6][16];
	for (int i = 0; i < 6; i++) {
		pci_dev &d = more[i];
		d = pci_dev{};
		d.bus = &t.bus[1];
		// Devices 2 to 7. Neither the root port nor the two standard end points have a status set,
		// so these six are the only reporters; walked in order, 2 to 6 fill the five places and 7
		// is left over.
		d.devfn = PCI_DEVFN(2 + i, 0);
		d.cfg_size = 4096;
		d.pcie_type = 0;
		d.pcie_cap = 0x40;
		d.is_pcie = 1;
		d.vendor = 0x1b36;
		d.device = 0x000c;
		std::snprintf(names[i], sizeof(names[i]), "0000:01:%02x.0", 2 + i);
		d.dev.kobj.name = names[i];
		make_fn(cfg[1][d.devfn], 0x1b36, 0x000c, 0, 0, true);
		put32(cfg[1][d.devfn], 0x100 + PCI_ERR_UNCOR_STATUS, 0x1000);
		t.more.push_back(&d);
	}
	report(0x0c, 0x00e000e0);	/* multiple non-fatal; a bus-0 identity: the registers decide */
	std::string log = host_log_take();
	size_t lines = 0;
	// The step past each match keeps find from returning the same one forever.
	for (size_t at = 0; (at = log.find("PCIE Bus Error", at)) != std::string::npos; at++)
		lines++;
	EXPECT_EQ(lines, 5u) << log;
	EXPECT_TRUE(has(log, "pci 0000:01:06.0: PCIE Bus Error")) << log;
	EXPECT_FALSE(has(log, "pci 0000:01:07.0: PCIE Bus Error")) << log;
	// All printed before the first is handled.
	EXPECT_LT(log.find("pci 0000:01:06.0: PCIE Bus Error"), log.find("broadcast error_detected message")) << log;
	t.more.clear();
}

// The recovery steps for each set of votes.
TEST_F(Aer, RecoverySequence)
{
	// The trace must match exactly, while the strings in lines may come in any order. A vote
	// matters only if its step is reached: slot_reset runs after some earlier step asked for
	// NEED_RESET, and DISCONNECT ends the sequence without a resume. For a fatal error the link
	// reset comes between detected and mmio.
	const struct {
		const char *name;
		u32 root_status;
		pci_ers_result_t detected, mmio, slot, reset;
		bool aer_service;
		const char *trace;
		const char *verdict;
		std::vector<const char *> lines;
	} cases[] = {
		{"non-fatal, all can recover", 0x04, ERS_RESULT_CAN_RECOVER, ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED,
		 ERS_RESULT_RECOVERED, true, "detected(1) mmio resume ", "AER driver successfully recovered",
		 {"aware 0000:01:00.0: broadcast error_detected message\n", "broadcast mmio_enabled message\n",
		  "broadcast resume message\n"}},
		{"non-fatal, a reset asked for", 0x04, ERS_RESULT_NEED_RESET, ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED,
		 ERS_RESULT_RECOVERED, true, "detected(1) slot_reset resume ", "AER driver successfully recovered",
		 {"broadcast slot_reset message\n"}},
		{"non-fatal, mmio asks for a reset", 0x04, ERS_RESULT_CAN_RECOVER, ERS_RESULT_NEED_RESET,
		 ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED, true, "detected(1) mmio slot_reset resume ",
		 "AER driver successfully recovered", {}},
		{"non-fatal, the driver gives up", 0x04, ERS_RESULT_DISCONNECT, ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED,
		 ERS_RESULT_RECOVERED, true, "detected(1) ", "AER driver didn't recover", {}},
		{"fatal: link reset at the root port", 0x44, ERS_RESULT_CAN_RECOVER, ERS_RESULT_RECOVERED,
		 ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED, true, "detected(2) reset_link mmio resume ",
		 "AER driver successfully recovered", {"pci 0000:01:00.1: device has no driver\n"}},
		{"fatal: the reset fails", 0x44, ERS_RESULT_CAN_RECOVER, ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED,
		 ERS_RESULT_DISCONNECT, true, "detected(2) reset_link ", "AER driver didn't recover",
		 {"pcieport 0000:00:1c.0: link reset at upstream device 0000:00:1c.0 failed\n"}},
		{"fatal: nobody resets the link", 0x44, ERS_RESULT_CAN_RECOVER, ERS_RESULT_RECOVERED,
		 ERS_RESULT_RECOVERED, ERS_RESULT_RECOVERED, false, "detected(2) ", "AER driver didn't recover",
		 {"pcieport 0000:00:1c.0: no link-reset support\n"}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		vote_detected = k.detected;
		vote_mmio = k.mmio;
		vote_slot = k.slot;
		vote_reset = k.reset;
		// Needed in every row, because SetUp does not restore this flag.
		t.with_aer_service = k.aer_service;
		put32(c(t.ep), 0x100 + PCI_ERR_UNCOR_STATUS, 0x1000);
		report(k.root_status, 0x01000100);
		std::string log = host_log_take();
		EXPECT_EQ(trace, k.trace) << log;
		EXPECT_TRUE(has(log, (std::string("aware 0000:01:00.0: ") + k.verdict + "\n").c_str())) << log;
		for (const char *l : k.lines)
			EXPECT_TRUE(has(log, l)) << l << "\n" << log;
		// Only a frozen channel asks after functions without a hook.
		if (!(k.root_status & 0x40)) {
			EXPECT_FALSE(has(log, "device has no driver")) << log;
		}
		// Back to normal once resumed.
		if (std::string(k.trace).find("resume") != std::string::npos) {
			EXPECT_EQ(t.ep.error_state, CHANNEL_NORMAL);
		}
	}
}

// An error reported by the port itself concerns the link below it: the
// functions behind it vote, and the port's own status is cleared at resume.
TEST_F(Aer, BridgeReportsForItsLink)
{
	// Only the port has a status set, and the end point's registers are clean, yet the trace holds
	// the end point's hooks. The verdict is still printed for the port.
	put32(c(t.rp), 0x100 + PCI_ERR_UNCOR_STATUS, 0x1000);
	report(0x04, 0x00e000e0);
	std::string log = host_log_take();
	EXPECT_EQ(trace, "detected(1) mmio resume ") << log;
	EXPECT_TRUE(has(log, "pcieport 0000:00:1c.0: AER driver successfully recovered\n")) << log;
	// The zero depends on the handler writing the set bits back, since fx_write clears only bits
	// written as 1.
	EXPECT_EQ(get32(c(t.rp), 0x100 + PCI_ERR_UNCOR_STATUS), 0u);
	EXPECT_EQ(t.rp.error_state, CHANNEL_NORMAL);
}

TEST_F(Aer, ErrorReportingSwitches)
{
	EXPECT_EQ(pci_disable_pcie_error_reporting(&t.ep), 0);
	// The low four bits of the device control register enable the four kinds of error report, so
	// they go to 0 and back to 0xf together.
	EXPECT_EQ(c(t.ep)[0x40 + PCI_EXP_DEVCTL] & 0xf, 0);
	EXPECT_EQ(pci_enable_pcie_error_reporting(&t.ep), 0);
	EXPECT_EQ(c(t.ep)[0x40 + PCI_EXP_DEVCTL] & 0xf, 0xf);
	EXPECT_EQ(pci_enable_pcie_error_reporting(&t.ep2), -EIO);	/* no capability */
	EXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(&t.ep2), -EIO);
	// Bits 12 and 16 are both pending, so the check fails if the cleanup clears just one of them.
	put32(c(t.ep), 0x100 + PCI_ERR_UNCOR_STATUS, 0x11000);
	EXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(&t.ep), 0);
	EXPECT_EQ(get32(c(t.ep), 0x100 + PCI_ERR_UNCOR_STATUS), 0u);
}

}  // namespace
