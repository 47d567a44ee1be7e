// Registering the processors the firmware lists and fixing the possible
// set from them: CPU numbers, the NR_CPUS limit, the hot-plug count.
#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <string>

#include "asm/apic.h"
#include "host_support.h"

extern "C" {
extern unsigned long host_cpu_possible_bits, host_cpu_present_bits;
extern unsigned int nr_cpu_ids, total_cpus;
extern u16 *x86_cpu_to_apicid_early_ptr, *x86_bios_cpu_apicid_early_ptr;
void parse_early_options(char *cmdline);
// What the option parser sets besides.
char boot_command_line[256];
int reset_devices;
unsigned int setup_max_cpus;
}

// The parser takes a writable char pointer, so the literal is copied into a local buffer first;
// text past 63 characters would be cut.
static void option(const char *text)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", text);
	parse_early_options(buf);
}

namespace {
u16 to_apicid[NR_CPUS], bios_apicid[NR_CPUS];

// There is no SetUp: a test calls boot() itself with the APIC ID it needs, and PossibleSet calls
// it again for each row. TearDown leaves one processor and drops the early pointers into this
// file's arrays.
struct Processors : ::testing::Test {
	// A boot processor with this APIC ID, before any table is read.
	void boot(int apicid)
	{
		// Bit 0 is set while num_processors is still 0: CPU 0 belongs to the boot processor before
		// it is listed.
		host_cpu_possible_bits = host_cpu_present_bits = 1;
		nr_cpu_ids = NR_CPUS;
		num_processors = disabled_cpus = max_physical_apicid = 0;
		phys_cpu_present_map = {};
		boot_cpu_physical_apicid = apicid;
		for (int &v : apic_version)
			v = 0x14;
		// An entry still holding BAD_APICID was not assigned by a registration.
		for (unsigned i = 0; i < NR_CPUS; i++)
			to_apicid[i] = bios_apicid[i] = BAD_APICID;
		x86_cpu_to_apicid_early_ptr = to_apicid;
		x86_bios_cpu_apicid_early_ptr = bios_apicid;
		host_log_take();
	}
	void TearDown() override
	{
		host_cpu_possible_bits = host_cpu_present_bits = 1;
		nr_cpu_ids = 1;
		x86_cpu_to_apicid_early_ptr = x86_bios_cpu_apicid_early_ptr = nullptr;
	}
};

TEST_F(Processors, BootProcessorListedLastIsCpu0)
{
	boot(3);
	// IDs 1 and 2 come first but get CPUs 1 and 2, because CPU 0 is kept for boot ID 3.
	for (int id : {1, 2, 3})
		generic_processor_info(id, 0x14);
	EXPECT_EQ(num_processors, 3u);
	EXPECT_EQ(host_cpu_present_bits, 0x7ul);
	EXPECT_EQ(to_apicid[0], 3);
	EXPECT_EQ(to_apicid[1], 1);
	EXPECT_EQ(to_apicid[2], 2);
	EXPECT_EQ(bios_apicid[1], 1);
	// This map is indexed by APIC ID, not CPU number: IDs 1, 2 and 3 give 0xe, while the present
	// mask above is 0x7.
	EXPECT_EQ(phys_cpu_present_map.mask[0], 0xeul);
	EXPECT_EQ(max_physical_apicid, 3u);
	EXPECT_EQ(host_log_take(), "");
}

// Firmware numbers packages sparsely: an 8-bit APIC ID past 63 is as
// present as a low one, or its processor is never started.
TEST_F(Processors, EveryEightBitApicIdIsPresent)
{
	boot(0);
	// 63 and 64 sit on either side of a 64-bit word boundary in the map, and 255 is the last 8-bit
	// ID.
	const int ids[] = {0, 63, 64, 100, 200, 255};
	for (int id : ids)
		generic_processor_info(id, 0x14);
	EXPECT_EQ(num_processors, 6u);
	EXPECT_EQ(max_physical_apicid, 255u);
	// Checking the IDs not listed as well catches a bit that lands in the wrong word, such as 100
	// showing up as 36.
	for (int id = 0; id < MAX_APICS; id++)
		EXPECT_EQ(physid_isset(id, &phys_cpu_present_map), std::count(std::begin(ids), std::end(ids), id) == 1)
			<< id;
	EXPECT_EQ(bios_apicid[3], 100);
}

TEST_F(Processors, VersionZeroIsFixedUp)
{
	boot(0);
	apic_version[1] = 0x10;
	apic_version[0] = 0x10;
	generic_processor_info(0, 0x10);
	generic_processor_info(1, 0);
	EXPECT_EQ(apic_version[1], 0x10);
	EXPECT_EQ(host_log_take(),
		  "<4>BIOS bug, APIC version is 0 for CPU#1! fixing up to 0x10. (tell your hw vendor)\n");
}

TEST_F(Processors, PastNrCpusIgnoredAndCountedDisabled)
{
	boot(0);
	for (int id = 0; id < 12; id++)
		generic_processor_info(id, 0x14);
	EXPECT_EQ(num_processors, 8u);
	EXPECT_EQ(disabled_cpus, 4u);
	EXPECT_EQ(host_cpu_present_bits, 0xfful);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<4>ACPI: NR_CPUS/possible_cpus limit of 8 reached.  Processor 8/0x8 ignored.\n"),
		  std::string::npos) << log;
	EXPECT_NE(log.find("Processor 11/0xb ignored.\n"), std::string::npos) << log;
	// 8 registered plus 4 disabled make 12, which is cut to 8 possible CPUs with none left for
	// hot-plug; total_cpus still reports 12.
	prefill_possible_map();
	EXPECT_EQ(host_log_take(), "<4>12 Processors exceeds NR_CPUS limit of 8\n"
				   "<6>SMP: Allowing 8 CPUs, 0 hotplug CPUs\n");
	EXPECT_EQ(nr_cpu_ids, 8u);
	EXPECT_EQ(total_cpus, 12u);
	EXPECT_EQ(host_cpu_possible_bits, 0xfful);
}

TEST_F(Processors, PossibleSet)
{
	struct {
		int listed, disabled;
		const char *log;
		unsigned possible;
		// Last in the struct, so rows that leave it out get a null pointer and parse nothing.
		const char *option;
	} cases[] = {
		{0, 0, "<6>SMP: Allowing 1 CPUs, 0 hotplug CPUs\n", 1},	/* no table: the boot processor */
		{2, 0, "<6>SMP: Allowing 2 CPUs, 0 hotplug CPUs\n", 2},
		{2, 2, "<6>SMP: Allowing 4 CPUs, 2 hotplug CPUs\n", 4},	/* listed but not usable yet */
		// The option stays set: these come last.
		{2, 0, "<6>SMP: Allowing 4 CPUs, 2 hotplug CPUs\n", 4, "possible_cpus=4"},
		{3, 0, "<6>SMP: Allowing 1 CPUs, 0 hotplug CPUs\n", 1, "possible_cpus=1"},
	};
	for (auto &c : cases) {
		boot(0);
		for (int id = 0; id < c.listed; id++)
			generic_processor_info(id, 0x14);
		// Set after boot(), which zeroes it. In the third row 2 listed plus 2 disabled give 4
		// possible, 2 of them hot-plug.
		disabled_cpus = (unsigned)c.disabled;
		if (c.option)
			option(c.option);
		host_cpu_possible_bits = 1;
		prefill_possible_map();
		EXPECT_EQ(host_log_take(), c.log);
		EXPECT_EQ(nr_cpu_ids, c.possible);
		EXPECT_EQ(host_cpu_possible_bits, (1ul << c.possible) - 1);
		// With nothing listed, boot() left the count at 0, so prefill_possible_map() itself must
		// count the boot processor.
		EXPECT_GE(num_processors, 1u);
	}
}
} // namespace
