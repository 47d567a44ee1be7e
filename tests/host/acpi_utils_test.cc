// Package extraction by format string, and generic-address registers
// through pre-made mappings and the port routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "acpi/acpi_utils.h"
#include "acpi/atomicio.h"
#include "drivers/acpi/aml/aml.h"
#include "host_support.h"

// ---- package extraction ----

static acpi_object integer(u64 v)
{
	acpi_object o = {};
	o.integer.type = ACPI_TYPE_INTEGER;
	o.integer.value = v;
	return o;
}
// The object borrows the caller's characters, so they must outlive it. The length leaves out the
// terminator: "ab" gives 2.
static acpi_object string(const char *s)
{
	acpi_object o = {};
	o.string.type = ACPI_TYPE_STRING;
	o.string.length = (u32)strlen(s);
	o.string.pointer = (char *)s;
	return o;
}
static acpi_object bufobj(u8 *p, u32 n)
{
	acpi_object o = {};
	o.buffer.type = ACPI_TYPE_BUFFER;
	o.buffer.length = n;
	o.buffer.pointer = p;
	return o;
}
// Elements stay in the caller's vector. The vector must outlive the object and must not grow,
// since a reallocation would leave the elements pointer dangling.
static acpi_object package(std::vector<acpi_object> &elems)
{
	acpi_object o = {};
	o.package.type = ACPI_TYPE_PACKAGE;
	o.package.count = (u32)elems.size();
	o.package.elements = elems.data();
	return o;
}

TEST(AcpiExtract, SizesThenFillsHeadAndTail)
{
	std::vector<acpi_object> e = {integer(5), string("ab")};
	acpi_object p = package(e);
	char fmt[] = "NS";
	// The format length counts its terminator, so "NS" is passed as 3 bytes.
	acpi_buffer f = {sizeof(fmt), fmt};
	acpi_buffer out = {0, nullptr};
	ASSERT_EQ(acpi_extract_package(&p, &f, &out), AE_BUFFER_OVERFLOW);
	// The head has one 8-byte slot for the number and one for the string's pointer, and the tail
	// holds "ab" with its terminator: 8 + 8 + 3 = 19.
	ASSERT_EQ(out.length, 19u);
	std::vector<u8> big(20);
	acpi_buffer wrong = {20, big.data()};
	EXPECT_EQ(acpi_extract_package(&p, &f, &wrong), AE_BAD_PARAMETER) << "the size must match exactly";
	// The 0xEE fill differs from the expected bytes, so the zero after "ab" can only pass if the
	// extraction wrote it.
	std::vector<u8> mem(19, 0xEE);
	out.pointer = mem.data();
	ASSERT_EQ(acpi_extract_package(&p, &f, &out), AE_OK);
	u64 n;
	u8 *s;
	memcpy(&n, &mem[0], 8);
	memcpy(&s, &mem[8], 8);
	EXPECT_EQ(n, 5u);
	// The string slot points into the same output buffer, just past the two 8-byte head slots.
	// Moving or freeing that buffer therefore invalidates the extracted pointer.
	EXPECT_EQ(s, mem.data() + 16);
	EXPECT_EQ(memcmp(&mem[16], "ab\0", 3), 0);
}

TEST(AcpiExtract, IntegersAsStringsAndBuffers)
{
	u8 raw[3] = {1, 2, 3};
	std::vector<acpi_object> e = {integer(0x1122334455667788ull), bufobj(raw, 3), integer(9)};
	acpi_object p = package(e);
	char fmt[] = "SB";	/* fewer characters than elements: the rest is left out */
	acpi_buffer f = {sizeof(fmt), fmt};
	acpi_buffer out = {0, nullptr};
	ASSERT_EQ(acpi_extract_package(&p, &f, &out), AE_BUFFER_OVERFLOW);
	// Two 8-byte pointers form the head. In the tail the integer taken as a string needs its 8 raw
	// bytes plus a terminator, 9 in all, and the buffer needs its 3 bytes without one: 28 in
	// total.
	ASSERT_EQ(out.length, 8u + 8 + 9 + 3);
	std::vector<u8> mem(out.length);
	out.pointer = mem.data();
	ASSERT_EQ(acpi_extract_package(&p, &f, &out), AE_OK);
	u8 *a, *b;
	memcpy(&a, &mem[0], 8);
	memcpy(&b, &mem[8], 8);
	EXPECT_EQ(a, mem.data() + 16);
	u64 v;
	memcpy(&v, a, 8);
	EXPECT_EQ(v, 0x1122334455667788ull);
	EXPECT_EQ(a[8], 0);
	// The second tail item follows the first without padding: 16 bytes of head plus 9 for the
	// integer give 25.
	EXPECT_EQ(b, mem.data() + 25);
	EXPECT_EQ(memcmp(b, raw, 3), 0);
}

struct extract_case {
	const char *what;
	const char *format;
	acpi_status expect;
	const char *message;
};

TEST(AcpiExtract, RefusesMismatches)
{
	std::vector<acpi_object> e = {integer(1), string("x")};
	acpi_object nested = package(e);
	// The third element is itself a package and still refers to the storage of e, so both vectors
	// have to live until the last extraction.
	std::vector<acpi_object> e2 = {integer(1), string("x"), nested};
	acpi_object p = package(e2);
	const extract_case cases[] = {
		{"number as buffer", "B", AE_BAD_DATA, "Invalid package element [0]: got number, expecing [B]"},
		{"string as number", "NN", AE_BAD_DATA, "Invalid package element [1] got string/buffer, expecing [N]"},
		{"a nested package", "NSN", AE_SUPPORT, ""},
		{"more characters than elements", "NSNN", AE_BAD_DATA,
		 "Format specifies more objects [4] than exist in package [3]."},
	};
	// Empties the log so that the messages found below come from the calls below.
	host_log_take();
	for (const auto &c : cases) {
		acpi_buffer f = {strlen(c.format) + 1, (void *)c.format};
		acpi_buffer out = {0, nullptr};
		EXPECT_EQ(acpi_extract_package(&p, &f, &out), c.expect) << c.what;
		// Taking the log also empties it for the next row. The nested package has an empty
		// message, which find() locates in any log, so that row tests the status alone.
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.what;
	}
	acpi_buffer f = {2, (void *)"N"};
	acpi_buffer out = {0, nullptr};
	acpi_object notpkg = integer(1);
	EXPECT_EQ(acpi_extract_package(&notpkg, &f, &out), AE_BAD_PARAMETER);
	EXPECT_NE(host_log_take().find("Invalid package argument"), std::string::npos);
	acpi_buffer nofmt = {0, (void *)"N"};
	EXPECT_EQ(acpi_extract_package(&p, &nofmt, &out), AE_BAD_PARAMETER);
	EXPECT_NE(host_log_take().find("Invalid format argument"), std::string::npos);
	EXPECT_EQ(acpi_extract_package(&p, &f, nullptr), AE_BAD_PARAMETER);
	EXPECT_NE(host_log_take().find("Invalid buffer argument"), std::string::npos);
}

// ---- generic-address registers ----

static std::vector<u8> phys(0x20000);
// Address and size of the mappings made, in order. The list and live_maps are shared by the tests
// in this file, which clear the list first where they inspect it and drop their mappings before
// they end.
static std::vector<std::pair<u64, unsigned long>> mapped;
static int live_maps;

// A physical address is used directly as an index into phys, so test registers and the pages
// around them must lie below 0x20000.
extern "C" void *ioremap_nocache(unsigned long p, unsigned long size)
{
	mapped.push_back({p, size});
	live_maps++;
	return phys.data() + p;
}
extern "C" void iounmap(void *) { live_maps--; }
extern "C" void synchronize_rcu(void) {}

static acpi_generic_address gas(u8 space, u8 width, u64 addr)
{
	acpi_generic_address g = {};
	g.space_id = space;
	g.bit_width = width;
	g.address = addr;
	return g;
}

TEST(AcpiGar, RegistersInOnePageShareAMapping)
{
	mapped.clear();
	// Both addresses round down to page 0x3000, so the second pre-map has to reuse the first
	// mapping instead of adding one.
	acpi_generic_address a = gas(0, 32, 0x3010), b = gas(0, 16, 0x3800);
	ASSERT_EQ(acpi_pre_map_gar(&a), 0);
	ASSERT_EQ(acpi_pre_map_gar(&b), 0);
	ASSERT_EQ(mapped.size(), 1u);
	EXPECT_EQ(mapped[0], std::make_pair((u64)0x3000, 4096ul));
	// The bytes are stored lowest first and read back as 0x12345678. The fifth byte, 0xAA, lies
	// just past the 32-bit register and would show up in v if the read were 64 bits wide.
	phys[0x3010] = 0x78, phys[0x3011] = 0x56, phys[0x3012] = 0x34, phys[0x3013] = 0x12, phys[0x3014] = 0xAA;
	u64 v = 99;
	ASSERT_EQ(acpi_atomic_read(&v, &a), 0);
	EXPECT_EQ(v, 0x12345678u) << "exactly the register's width";
	ASSERT_EQ(acpi_atomic_write(&b, 0xBEEF), 0);
	EXPECT_EQ(phys[0x3800], 0xEF);
	EXPECT_EQ(phys[0x3801], 0xBE);
	EXPECT_EQ(phys[0x3802], 0);
	EXPECT_EQ(acpi_post_unmap_gar(&a), 0);
	EXPECT_EQ(live_maps, 1) << "the other register keeps the mapping";
	ASSERT_EQ(acpi_atomic_read(&v, &b), 0);
	EXPECT_EQ(v, 0xBEEFu);
	EXPECT_EQ(acpi_post_unmap_gar(&b), 0);
	EXPECT_EQ(live_maps, 0);
	EXPECT_EQ(acpi_atomic_read(&v, &b), -EINVAL) << "no mapping covers it any more";
	// A refused read still stores to its result: the 0xBEEF left by the previous read has become
	// 0.
	EXPECT_EQ(v, 0u);
}

TEST(AcpiGar, RegisterAcrossAPageEndMapsTwoPages)
{
	mapped.clear();
	// Eight bytes from 0x5FFC end at 0x6003, four in each page, so one mapping has to span 0x5000
	// to 0x6FFF.
	acpi_generic_address q = gas(0, 64, 0x5FFC);
	ASSERT_EQ(acpi_pre_map_gar(&q), 0);
	ASSERT_EQ(mapped.size(), 1u);
	EXPECT_EQ(mapped[0], std::make_pair((u64)0x5000, 8192ul));
	ASSERT_EQ(acpi_atomic_write(&q, 0x0102030405060708ull), 0);
	// The lowest byte lands at the register's own address and the highest seven bytes later,
	// beyond the page boundary.
	EXPECT_EQ(phys[0x5FFC], 0x08);
	EXPECT_EQ(phys[0x6003], 0x01);
	EXPECT_EQ(acpi_post_unmap_gar(&q), 0);
	EXPECT_EQ(live_maps, 0);
}

TEST(AcpiGar, IoRegistersUseThePorts)
{
	mapped.clear();
	// Address space 1 is I/O. Pre-mapping succeeds without calling ioremap_nocache, and the value
	// written must come back through the port routines.
	acpi_generic_address io = gas(1, 16, 0x600);
	EXPECT_EQ(acpi_pre_map_gar(&io), 0);
	EXPECT_TRUE(mapped.empty());
	ASSERT_EQ(acpi_atomic_write(&io, 0x1234), 0);
	u64 v = 0;
	ASSERT_EQ(acpi_atomic_read(&v, &io), 0);
	EXPECT_EQ(v, 0x1234u);
	EXPECT_EQ(acpi_post_unmap_gar(&io), 0);
	// No port is 64 bits wide: such a register is refused.
	acpi_generic_address io64 = gas(1, 64, 0x600);
	// A value other than 0 beforehand makes the zero stored by the refused read visible.
	v = 7;
	EXPECT_EQ(acpi_atomic_read(&v, &io64), -EINVAL);
	EXPECT_EQ(acpi_atomic_write(&io64, 1), -EINVAL);
	EXPECT_EQ(v, 0u);
}

struct gar_case {
	acpi_generic_address g;
	const char *message;
};

TEST(AcpiGar, BadRegistersAreRefused)
{
	// The bracketed part of a message is address, width in bits and address space, so the second
	// row prints 0x1000/24/0. Each row has one bad field and two good ones, which ties the message
	// to that field.
	const gar_case cases[] = {
		{gas(0, 32, 0), "[Firmware Bug]: ACPI: Invalid physical address in GAR [0x0/32/0]"},
		{gas(0, 24, 0x1000), "[Firmware Bug]: ACPI: Invalid bit width in GAR [0x1000/24/0]"},
		{gas(2, 32, 0x1000), "[Firmware Bug]: ACPI: Invalid address space type in GAR [0x1000/32/2]"},
	};
	host_log_take();
	for (const auto &c : cases) {
		u64 p;
		EXPECT_EQ(acpi_check_gar(&c.g, &p, 0), -EINVAL) << c.message;
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.message;
		u64 v;
		EXPECT_EQ(acpi_atomic_read(&v, &c.g), -EINVAL) << c.message;
		// The log was emptied just above, so an empty log here means that the atomic read added
		// nothing, although it refuses the same register.
		EXPECT_EQ(host_log_take(), "") << "atomic access checks silently";
	}
	acpi_generic_address w24 = gas(0, 24, 0x1000);
	EXPECT_EQ(acpi_pre_map_gar(&w24), -EINVAL);
}
