// QEMU's own DSDTs of both machines (saved from the firmware's tables as
// Vorix read them) loaded and run: the devices' ids, the interrupt routing
// package _PRT builds, the sleep packages and the link devices' state read
// through configuration-space fields.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "acpi/acpixf.h"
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
