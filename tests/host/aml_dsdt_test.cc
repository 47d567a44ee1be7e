// QEMU's own DSDTs of both machines (saved from the firmware's tables as
// Vorix read them) loaded and run: the devices' ids, the interrupt routing
// package _PRT builds, the sleep packages and the link devices' state read
// through configuration-space fields.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "acpi/acpixf.h"
#include "acpi/acpi_osc.h"
#include "drivers/acpi/aml/aml.h"
#include "host_support.h"

// The simulated configuration space of aml_test.cc.
extern std::map<u32, u8> aml_test_pci;

static std::vector<u8> read_hex(const char *machine)
{
	std::ifstream in(std::string(VORIX_ACPI_FIXTURES) + "/dsdt-" + machine + ".aml.hex");
	std::vector<u8> out;
	std::string tok;
	while (in >> tok)
		out.push_back((u8)std::stoul(tok, nullptr, 16));
	return out;
}

struct machine_case {
	const char *machine;
	const char *root_hid;
	const char *lpc;	// the device holding the interrupt link registers
	u32 lpc_devfn;
	const char *link;	// a link device and the register it reads
	u32 link_reg;
};

static const machine_case machines[] = {
	{"q35", "PNP0A08", "\\_SB_.PCI0.SF8_", 31u << 3, "\\_SB_.LNKA", 0x60},
	{"pc", "PNP0A03", "\\_SB_.PCI0.S08_", 1u << 3, "\\_SB_.LNKA", 0x60},
};

class QemuDsdt : public ::testing::TestWithParam<machine_case> {
protected:
	void SetUp() override
	{
		aml_namespace_reset();
		aml_test_pci.clear();
		table = read_hex(GetParam().machine);
		ASSERT_GT(table.size(), 36u);
		u32 len;
		memcpy(&len, &table[4], 4);
		ASSERT_EQ(len, table.size()) << "the fixture is a whole table";
		u8 sum = 0;
		for (u8 b : table)
			sum = (u8)(sum + b);
		ASSERT_EQ(sum, 0) << "the fixture's checksum holds";
		ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
		host_log_take();
		ASSERT_EQ(aml_load_table(table.data() + 36, (u32)table.size() - 36, table[8]), AE_OK);
		EXPECT_EQ(host_log_take().find("ACPI Error"), std::string::npos);
	}
	void TearDown() override { aml_namespace_reset(); }
	std::vector<u8> table;
};

static std::string hid_of(const char *path)
{
	acpi_handle h;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, path, &h)))
		return "(no object)";
	acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_object_info(h, &info)))
		return "(no info)";
	std::string id = (info->valid & ACPI_VALID_HID) ? info->hardware_id : "(no hid)";
	free(info);
	return id;
}

static acpi_status count_device(acpi_handle, u32, void *ctx, void **)
{
	++*(int *)ctx;
	return AE_OK;
}

TEST_P(QemuDsdt, DevicesCarryTheirIds)
{
	const machine_case &m = GetParam();
	EXPECT_EQ(hid_of("\\_SB_.PCI0"), m.root_hid);
	EXPECT_EQ(hid_of("\\_SB_.HPET"), "PNP0103");
	EXPECT_EQ(hid_of((std::string(m.lpc) + ".COM1").c_str()), "PNP0501");
	EXPECT_EQ(hid_of((std::string(m.lpc) + ".KBD_").c_str()), "PNP0303");
	EXPECT_EQ(hid_of((std::string(m.lpc) + ".RTC_").c_str()), "PNP0B00");
	int links = 0;
	EXPECT_EQ(acpi_get_devices("PNP0C0F", count_device, &links, nullptr), AE_OK);
	EXPECT_GE(links, 4);
}

TEST_P(QemuDsdt, RoutingTableNamesTheLinks)
{
	acpi_handle root;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &root), AE_OK);
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	ASSERT_EQ(acpi_get_irq_routing_table(root, &buf), AE_OK);
	auto *t = (acpi_pci_routing_table *)buf.pointer;
	u32 n = 0;
	for (; t[n].length; n++) {
		EXPECT_LE(t[n].pin, 3u);
		EXPECT_EQ(t[n].address & 0xFFFF, 0xFFFFu) << "every entry covers all functions";
		EXPECT_EQ(strncmp(t[n].source, "\\_SB_.", 6), 0) << t[n].source;
	}
	EXPECT_EQ(n, 128u) << "four pins of 32 slots";
	// Slot 1 pin A goes to another link than slot 0 pin A: the rotation.
	EXPECT_STRNE(t[0].source, t[4].source);
	// Every source is a link device, and a slot's four pins name four
	// different ones: names resolved once and reused must stay apart.
	std::map<u64, std::set<std::string>> per_slot;
	for (u32 i = 0; i < n; i++) {
		EXPECT_EQ(hid_of(t[i].source), "PNP0C0F") << t[i].source;
		per_slot[t[i].address >> 16].insert(t[i].source);
	}
	for (const auto &[slot, sources] : per_slot)
		EXPECT_EQ(sources.size(), 4u) << "slot " << slot;
	// A caller's buffer of the exact size gets the same table, its
	// terminator cleared.
	std::vector<u8> mine(buf.length, 0xA5);
	acpi_buffer given = {buf.length, mine.data()};
	ASSERT_EQ(acpi_get_irq_routing_table(root, &given), AE_OK);
	EXPECT_EQ(memcmp(mine.data(), buf.pointer, buf.length), 0);
	free(buf.pointer);
}

TEST_P(QemuDsdt, SleepStatesAndLinkState)
{
	const machine_case &m = GetParam();
	u8 a = 0xFF, b = 0xFF;
	EXPECT_EQ(acpi_get_sleep_type_data(5, &a, &b), AE_OK);
	EXPECT_EQ(a, 0);
	// A link routed to IRQ 11 is enabled; with the disable bit set it is not.
	aml_test_pci[m.lpc_devfn << 8 | m.link_reg] = 0x0B;
	unsigned long long sta = 0;
	union {
		acpi_object o;
		u8 room[64];
	} out;
	acpi_buffer buf = {sizeof(out), &out};
	ASSERT_EQ(acpi_evaluate_object(nullptr, (std::string(m.link) + "._STA").c_str(), nullptr, &buf), AE_OK);
	sta = out.o.integer.value;
	EXPECT_EQ(sta, 0x0Bu);
	aml_test_pci[m.lpc_devfn << 8 | m.link_reg] = 0x80;
	buf.length = sizeof(out);
	ASSERT_EQ(acpi_evaluate_object(nullptr, (std::string(m.link) + "._STA").c_str(), nullptr, &buf), AE_OK);
	EXPECT_EQ(out.o.integer.value, 0x09u);
}

INSTANTIATE_TEST_SUITE_P(Machines, QemuDsdt, ::testing::ValuesIn(machines),
			 [](const ::testing::TestParamInfo<machine_case> &i) { return std::string(i.param.machine); });

// What QEMU's host bridge answers to _OSC: a query for every control bit,
// then a request for what it offered.
TEST_P(QemuDsdt, HostBridgeOscAnswers)
{
	acpi_handle root;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &root), AE_OK);
	acpi_handle osc;
	if (!strcmp(GetParam().machine, "pc")) {
		EXPECT_EQ(acpi_get_handle(root, "_OSC", &osc), AE_NOT_FOUND) << "the pc machine's bridge has no _OSC";
		return;
	}
	ASSERT_EQ(acpi_get_handle(root, "_OSC", &osc), AE_OK);
	u32 caps[3] = {OSC_QUERY_ENABLE, OSC_PCI_SEGMENT_GROUPS_SUPPORT | OSC_MSI_SUPPORT, OSC_PCI_CONTROL_MASKS};
	acpi_osc_context c = {"33DB4D5B-1FF7-401C-9657-7441C03DD766", 1, {12, caps}, {0, nullptr}};
	ASSERT_EQ(acpi_run_osc(root, &c), AE_OK);
	ASSERT_EQ(c.ret.length, 12u);
	u32 granted = ((u32 *)c.ret.pointer)[2];
	EXPECT_EQ(granted, 0x1Eu) << "native PCI Express hot-plug stays with the firmware's own hot-plug";
	free(c.ret.pointer);
	caps[0] = 0;
	caps[2] = granted;
	ASSERT_EQ(acpi_run_osc(root, &c), AE_OK) << "asking for what was offered succeeds";
	EXPECT_EQ(((u32 *)c.ret.pointer)[2], granted);
	free(c.ret.pointer);
	// Another UUID is refused by the firmware.
	c.uuid_str = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48";
	host_log_take();
	EXPECT_EQ(acpi_run_osc(root, &c), AE_ERROR);
	EXPECT_EQ(c.ret.pointer, nullptr);
	EXPECT_NE(host_log_take().find("_OSC invalid UUID"), std::string::npos);
}
