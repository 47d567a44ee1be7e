// The AML interpreter over hand-assembled byte code: arithmetic, packages
// and buffers, control flow, method calls, fields of every access width
// with their lock and update rules, mutexes, and the bad code it must stop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drivers/acpi/aml/aml.h"
#include "acpi/acpi_bus.h"
#include "acpi/acpi_gpe.h"
#include "acpi/acpi_link.h"
#include "asm/acpi.h"
#include "acpi/acpi_osc.h"
#include "acpi/acpi_utils.h"
#include "drivers/acpi/internal.h"
#include "host_support.h"
#include "vorix/sysdev.h"

typedef std::vector<u8> bytes;

// ---- the simulated machine ----

static std::vector<u8> memory(0x10000);
// The hooks below index this and the memory array straight from the address they are given, so a
// test's regions have to lie within the first 64 KiB.
static std::vector<u8> ports(0x10000);
// Not static, because aml_dsdt_test.cc reaches it by an extern declaration. A byte that was not
// set reads as 0, since operator[] creates it. Device 31, function 0, register 0x60 on bus 0 has
// the key 31 << 11 | 0x60 = 0xF860.
std::map<u32, u8> aml_test_pci;	// (bus << 16 | dev << 11 | fn << 8 | reg) -> byte
static std::map<u32, u8> &pci = aml_test_pci;
// One line for each port, memory or configuration access, in the order the interpreter made them.
// Tests clear it just before the step they look at, so that earlier accesses don't count.
static std::vector<std::string> accesses;
// The depth has to be back at 0 when a method ends; the taken count goes up alone, so it shows how
// often the lock was acquired even after a balanced release.
static int global_lock_depth, global_lock_taken;
// A half-open range: 0x8000 belongs to the kernel, 0x9000 no longer does.
static u64 kernel_lo = 0x8000, kernel_hi = 0x9000;
static std::vector<std::pair<acpi_handle, u32>> notifies;

// Address and value are written in hex, the width in decimal bits: writing 8 to port 0x620 as one
// byte gives "out 620/8=8". Tests search for this exact text, so a change of format has to reach
// them too.
static void record(const char *kind, u64 addr, u32 width, u64 value)
{
	char buf[80];
	snprintf(buf, sizeof(buf), "%s %llx/%u=%llx", kind, (unsigned long long)addr, width, (unsigned long long)value);
	accesses.push_back(buf);
}

extern "C" {
// The width is in bits and the value is put together low byte first, as a little-endian bus would
// give it: bytes 0x22, 0x33 read with width 16 give 0x3322.
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	u32 v = 0;
	for (u32 i = 0; i < width / 8; i++)
		v |= (u32)ports[port + i] << (8 * i);
	*value = v;
	record("in", port, width, v);
	return AE_OK;
}
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	// With 0x08 pending at port 0x620, writing 0x08 leaves 0x08 & ~0x08 = 0, while writing 0
	// leaves the bit pending. To raise a status bit a test therefore assigns ports[] directly;
	// going through this hook could just clear it.
	for (u32 i = 0; i < width / 8; i++)
		if (port + i >= 0x620 && port + i < 0x622)	/* GPE status: write one to clear */
			ports[port + i] &= (u8)~(value >> (8 * i));
		else
			ports[port + i] = (u8)(value >> (8 * i));
	record("out", port, width, value);
	return AE_OK;
}
acpi_status acpi_os_read_memory(u64 phys, u32 *value, u32 width)
{
	// Built byte by byte like a port read, so an unaligned address works and the byte order does
	// not depend on the host.
	u32 v = 0;
	for (u32 i = 0; i < width / 8; i++)
		v |= (u32)memory[phys + i] << (8 * i);
	*value = v;
	record("rd", phys, width, v);
	return AE_OK;
}
acpi_status acpi_os_write_memory(u64 phys, u32 value, u32 width)
{
	for (u32 i = 0; i < width / 8; i++)
		memory[phys + i] = (u8)(value >> (8 * i));
	record("wr", phys, width, value);
	return AE_OK;
}
// Bus 5, device 3, function 1, register 0x10 gives 0x50000 | 0x1800 | 0x100 | 0x10 = 0x51910. The
// layout has to stay the same as in the tests that compute keys themselves.
static u32 pci_key(acpi_pci_id *id, u32 reg) { return (u32)id->bus << 16 | (u32)id->device << 11 | (u32)id->function << 8 | reg; }
acpi_status acpi_os_read_pci_configuration(acpi_pci_id *id, u32 reg, u32 *value, u32 width)
{
	u32 v = 0;
	for (u32 i = 0; i < width / 8; i++)
		v |= (u32)pci[pci_key(id, reg + i)] << (8 * i);
	*value = v;
	record("cfgrd", pci_key(id, reg), width, v);
	return AE_OK;
}
acpi_status acpi_os_write_pci_configuration(acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
	for (u32 i = 0; i < width / 8; i++)
		pci[pci_key(id, reg + i)] = (u8)(value >> (8 * i));
	record("cfgwr", pci_key(id, reg), width, value);
	return AE_OK;
}
// Time stands still here: sleeps and stalls return at once and the timer stays at 0, so no test
// waits and no result depends on the clock.
void acpi_os_sleep(u64) {}
void acpi_os_stall(u32) {}
u64 acpi_os_get_timer(void) { return 0; }
// The OS layer's record of declared regions, as declarations and drops.
static std::vector<std::string> region_records;
acpi_status acpi_os_validate_address(u8 space, u64 address, u64 length, const char *name)
{
	// The record reads "+space base/length name" with the address and length in hex: an I/O region
	// at 0x400 of 8 bytes named SIO_ becomes "+1 400/8 SIO_".
	char buf[64];
	snprintf(buf, sizeof(buf), "+%u %llx/%llx %s", space, (unsigned long long)address, (unsigned long long)length,
		 name);
	region_records.push_back(buf);
	return AE_OK;
}
acpi_status acpi_os_invalidate_address(u8 space, u64 address, u64 length)
{
	// A drop is told apart by its minus sign and has no name, since the call is not given one: "-1
	// 400/8" answers "+1 400/8 SIO_".
	char buf[64];
	snprintf(buf, sizeof(buf), "-%u %llx/%llx", space, (unsigned long long)address, (unsigned long long)length);
	region_records.push_back(buf);
	return AE_OK;
}
// One constant id that is not null: the tests run the interpreter on a single thread.
void *acpi_os_get_thread_id(void) { return (void *)1; }
// What the OS layer still saw of the namespace when it was shut down.
static int os_terminations;
static bool namespace_at_os_terminate;
acpi_status acpi_os_terminate(void)
{
	os_terminations++;
	// \TDEV is the device the termination test loads. Finding it here proves that the namespace
	// still stood when the OS layer was stopped; the name has to match that test's table.
	namespace_at_os_terminate = aml_node_lookup(&aml_root, "\\TDEV") != nullptr;
	return AE_OK;
}
// Two half-open ranges overlap when each starts before the other ends. For 16 bytes at 0x8800,
// 0x8800 < 0x9000 and 0x8810 > 0x8000, so they are the kernel's; a range that ends exactly at
// 0x8000 is not.
bool acpi_os_memory_is_kernel(u64 phys, u64 len) { return phys < kernel_hi && phys + len > kernel_lo; }
acpi_status acpi_acquire_global_lock(u16, u32 *handle)
{
	// The lock is granted without contention. What the tests check is that a field with the lock
	// rule takes it and gives it back.
	global_lock_depth++;
	global_lock_taken++;
	*handle = 1;
	return AE_OK;
}
acpi_status acpi_release_global_lock(u32)
{
	global_lock_depth--;
	return AE_OK;
}
// The OS layer claims no interface at all, so a positive _OSI answer in these tests can come just
// from the interpreter's own list.
acpi_status acpi_os_validate_interface(const char *) { return AE_SUPPORT; }
acpi_status acpi_os_predefined_override(const acpi_predefined_names *, char **new_val)
{
	*new_val = nullptr;
	// A null new value with AE_OK means that the predefined name keeps its default.
	return AE_OK;
}
void acpi_ex_enter_interpreter(void) {}
void acpi_ex_exit_interpreter(void) {}
acpi_status acpi_os_execute(u32, void (*function)(void *), void *context)
{
	// The work runs inside the call instead of being queued. That is why a test can look at the
	// effects of a notify or of an event's method as soon as the triggering call returns.
	function(context);
	return AE_OK;
}
// The link code's resume hook has no system devices to join here.
int acpi_disabled;
// Both registrations report success without keeping anything, which is enough for the link code's
// initialisation to go through.
int sysdev_class_register(sysdev_class *) { return 0; }
int sysdev_register(sys_device *) { return 0; }
}

// ---- an assembler of sorts ----

static bytes cat(std::initializer_list<bytes> parts)
{
	// Each builder returns finished bytes, so nesting terms is plain joining. The order of the
	// parts is the order the interpreter will read them in.
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// PkgLength counts itself.
static bytes pkg(const bytes &body)
{
	// The length field is part of the length it states, so the size of the field has to be chosen
	// before the number can be written.
	size_t n = body.size();
	bytes out;
	// One byte holds lengths up to 0x3F, so a body of 62 bytes still fits: 62 + 1 = 0x3F.
	if (n + 1 < 0x40) {
		out.push_back((u8)(n + 1));
	} else if (n + 2 < 0x1000) {
		// The low four bits go into the lead byte and the rest into the next one. A body of 63
		// bytes gives t = 65 = 0x41, written as 0x41, 0x04; the top bits of the lead byte say that
		// one more byte follows.
		size_t t = n + 2;
		out.push_back((u8)(0x40 | (t & 0xF)));
		out.push_back((u8)(t >> 4));
	} else {
		// Two bytes follow the lead byte here. A body of 0x1000 bytes gives t = 0x1003, written as
		// 0x83, 0x00, 0x01.
		size_t t = n + 3;
		out.push_back((u8)(0x80 | (t & 0xF)));
		out.push_back((u8)(t >> 4));
		out.push_back((u8)(t >> 12));
	}
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

// The text is copied without padding, so callers write whole four-character segments such as
// "RDF_", with a leading backslash where the name is to start at the root, as in "\\VAL_".
static bytes nm(const char *s) { return bytes(s, s + strlen(s)); }
// \A.B.C
static bytes path3(const char *a, const char *b, const char *c) { return cat({bytes{0x5C, 0x2F, 3}, nm(a), nm(b), nm(c)}); }
// Constants are a prefix byte and then the value, low byte first: w16(0x1234) gives 0x0B, 0x34,
// 0x12.
static bytes b8(u8 v) { return {0x0A, v}; }
static bytes w16(u16 v) { return {0x0B, (u8)v, (u8)(v >> 8)}; }
static bytes d32(u32 v) { return {0x0C, (u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)}; }
static bytes q64(u64 v)
{
	bytes out{0x0E};
	for (int i = 0; i < 8; i++)
		out.push_back((u8)(v >> (8 * i)));
	return out;
}
// The closing NUL is part of the encoding: the interpreter finds the string's end by it, there is
// no length.
static bytes str(const char *s)
{
	bytes out{0x0D};
	for (; *s; s++)
		out.push_back((u8)*s);
	out.push_back(0);
	return out;
}
// NONE and ZERO are the same byte. Where an operand is expected it is the constant zero, where a
// target is expected it is the null name and the result is not stored anywhere; the two names just
// show which one is meant.
static const bytes L0{0x60}, L1{0x61}, L2{0x62}, A0{0x68}, A1{0x69}, ZERO{0x00}, ONE{0x01}, ONES{0xFF}, NONE{0x00};
// The low bits of the flags hold the number of arguments. The interpreter needs it to know how
// many terms after the method's name belong to a call, so it has to match what callers pass.
static bytes method(const char *name, u8 flags, const bytes &body) { return cat({{0x14}, pkg(cat({nm(name), {flags}, body}))}); }
static bytes ret(const bytes &v) { return cat({{0xA4}, v}); }
static bytes store(const bytes &v, const bytes &t) { return cat({{0x70}, v, t}); }
static bytes name(const char *n, const bytes &v) { return cat({{0x08}, nm(n), v}); }
// For operators that end in a target. Leaving it out means NONE, so the result is just the value
// of the expression.
static bytes op2(u8 op, const bytes &a, const bytes &b, const bytes &t = NONE) { return cat({{op}, a, b, t}); }
// Logical operators have no target. Using op2 for them would add a 0x00 that the interpreter takes
// for the start of the next term.
static bytes lop(u8 op, const bytes &a, const bytes &b) { return cat({{op}, a, b}); }
// The size is written as a byte constant, so the content can have at most 255 bytes.
static bytes buffer(const bytes &content) { return cat({{0x11}, pkg(cat({b8((u8)content.size()), content}))}); }
// The element count is the number of parts given, so each part has to be exactly one element; two
// terms joined by cat() would count as one and leave the second over.
static bytes package(std::initializer_list<bytes> elems)
{
	bytes body{(u8)elems.size()};
	for (auto &e : elems)
		body.insert(body.end(), e.begin(), e.end());
	return cat({{0x12}, pkg(body)});
}
// The length covers the predicate and the body together, which lets the interpreter skip the whole
// term when the predicate is zero. While has the same shape.
static bytes if_(const bytes &pred, const bytes &then) { return cat({{0xA0}, pkg(cat({pred, then}))}); }
static bytes else_(const bytes &body) { return cat({{0xA1}, pkg(body)}); }
static bytes while_(const bytes &pred, const bytes &body) { return cat({{0xA2}, pkg(cat({pred, body}))}); }
// Index gives a reference to the element, not its value. Reading needs deref() around it, while
// store() writes through the reference as it is.
static bytes index(const bytes &src, const bytes &i, const bytes &t = NONE) { return cat({{0x88}, src, i, t}); }
static bytes deref(const bytes &r) { return cat({{0x83}, r}); }
// The space numbers used below are 0 for memory, 1 for I/O ports and 2 for PCI configuration
// space.
static bytes region(const char *n, u8 space, const bytes &base, const bytes &len)
{
	return cat({{0x5B, 0x80}, nm(n), {space}, base, len});
}
// A field list entry: a name and its width in bits (under 64).
static bytes fentry(const char *n, u8 bits) { return cat({nm(n), {bits}}); }
// The flags hold the access width in the low bits, the lock rule in 0x10 and the update rule from
// bit 5 up. In the list, an entry that starts with 0x00 in place of a name skips the given number
// of bits.
static bytes field(const char *region_name, u8 flags, const bytes &list)
{
	return cat({{0x5B, 0x81}, pkg(cat({nm(region_name), {flags}, list}))});
}

// A missing result or one of another type turns into a conspicuous number, so the comparison in
// the test fails with a readable value instead of touching the wrong member. The reference stays
// with the caller.
static u64 as_int(aml_object *o) { return o && o->type == ACPI_TYPE_INTEGER ? o->integer : 0xDEADDEAD; }

// The base of the interpreter tests: load() adds a definition block, call() and run() evaluate a
// path in it. Tests driven by a table of cases call SetUp() themselves before each case, so it has
// to bring back a fresh state when it runs many times within one test.
class Aml : public ::testing::Test {
protected:
	void SetUp() override
	{
		aml_namespace_reset();
		std::fill(memory.begin(), memory.end(), 0);
		std::fill(ports.begin(), ports.end(), 0);
		pci.clear();
		accesses.clear();
		global_lock_depth = global_lock_taken = 0;
		notifies.clear();
		// Some tests lower the limit, and it is a global, so it has to be put back here.
		aml_max_loop_iterations = 0xFFFF;
		// Taking the log empties it. What a test takes later then comes from its own steps and not
		// from the reset.
		host_log_take();
	}
	void TearDown() override { aml_namespace_reset(); }

	// Loads a definition block (its bytes stay alive for the test).
	acpi_status load(const bytes &aml, u8 revision = 2)
	{
		// The caller's bytes may be a temporary, so a copy is kept, and the interpreter is given
		// the copy's address. Revision 1 would make integers 32 bits wide, the default of 2 makes
		// them 64.
		tables.push_back(aml);
		return aml_load_table(tables.back().data(), (u32)tables.back().size(), revision);
	}
	acpi_status call(const char *path, std::vector<aml_object *> args, aml_object **ret)
	{
		// Paths are looked up from the root. A name that is absent is reported as AE_NOT_FOUND
		// without anything being evaluated.
		aml_node *n = aml_node_lookup(&aml_root, path);
		if (!n)
			return AE_NOT_FOUND;
		acpi_status st = aml_evaluate(n, args.data(), (u32)args.size(), ret);
		// The arguments' references pass to this helper and are dropped after the evaluation, so
		// callers can write aml_integer(1) inline. A returned object, on the other hand, is the
		// caller's to put.
		for (auto *a : args)
			aml_put(a);
		return st;
	}
	u64 run(const char *path, std::vector<aml_object *> args = {})
	{
		// A failed call is noted but does not stop the test; the result then stays null and
		// as_int() makes 0xDEADDEAD of it. The value is read before the reference is dropped.
		aml_object *r = nullptr;
		acpi_status st = call(path, args, &r);
		EXPECT_EQ(st, AE_OK) << path;
		u64 v = as_int(r);
		aml_put(r);
		return v;
	}
	// Growing this vector moves the inner vectors but not their contents, so pointers the
	// interpreter holds into earlier blocks stay valid. SetUp() leaves it alone; the blocks go
	// with the fixture.
	std::vector<bytes> tables;
};

// ---- values and operators ----

struct value_case {
	const char *what;
	bytes body;	// a method body that returns an integer
	u64 expect;
};

// Each body becomes the method \TEST of a table of its own and is run through the whole path of
// loading, lookup and evaluation. A failure thus names the case by its text, not by a byte offset.
TEST_F(Aml, OperatorsGiveTheirResults)
{
	// Some expected values, traced: 17 / 5 leaves 3 in L0 and 2 in L1, and 3 * 100 + 2 = 302. 0xF0
	// & 0x3C is 0x30, | 1 is 0x31, ^ 0xFF is 0xCE. The highest set bit of 0x00100000 is bit 20,
	// reported as 21 because counting starts at one and 0 means no bit. Logical truth is all ones,
	// not 1.
	const value_case cases[] = {
		{"Add with target", cat({op2(0x72, b8(2), b8(3), L0), ret(L0)}), 5},
		{"Subtract wraps", ret(op2(0x74, ZERO, ONE)), ~0ull},
		{"Multiply", ret(op2(0x77, w16(300), w16(300))), 90000},
		{"Divide quotient and remainder",
		 cat({{0x78}, b8(17), b8(5), L1, L0, ret(op2(0x72, op2(0x77, L0, b8(100)), L1))}), 302},
		{"Mod", ret(op2(0x85, b8(17), b8(5))), 2},
		{"ShiftLeft", ret(op2(0x79, ONE, b8(40))), 1ull << 40},
		{"ShiftRight", ret(op2(0x7A, d32(0x80000000), b8(31))), 1},
		{"And Or Xor", ret(op2(0x7F, op2(0x7D, op2(0x7B, b8(0xF0), b8(0x3C)), b8(1)), b8(0xFF))), 0xCE},
		{"Nand", ret(op2(0x7B, op2(0x7C, b8(0xF0), b8(0xFF)), b8(0xFF))), 0x0F},
		{"Not", ret(cat({{0x80}, ZERO, NONE})), ~0ull},
		{"FindSetLeftBit", ret(cat({{0x81}, d32(0x00100000), NONE})), 21},
		{"FindSetRightBit of zero", ret(cat({{0x82}, ZERO, NONE})), 0},
		{"Increment a local", cat({store(b8(41), L0), {0x75}, L0, ret(L0)}), 42},
		{"Decrement a local", cat({store(ZERO, L0), {0x76}, L0, ret(L0)}), ~0ull},
		{"LEqual", ret(lop(0x93, b8(4), b8(4))), ~0ull},
		{"LNotEqual", ret(cat({{0x92}, lop(0x93, b8(4), b8(4))})), 0},
		{"LGreaterEqual", ret(cat({{0x92, 0x95}, b8(5), b8(4)})), ~0ull},
		{"LLess on strings", ret(lop(0x95, str("ABC"), str("ABD"))), ~0ull},
		{"LAnd LOr", ret(lop(0x91, lop(0x90, ONE, ZERO), ONE)), ~0ull},
		{"ToBCD FromBCD", ret(op2(0x72, cat({{0x5B, 0x29}, b8(59), NONE}), cat({{0x5B, 0x28}, w16(0x1234), NONE}))), 0x59 + 1234},
		{"String to integer is hex", ret(op2(0x72, str("1F"), ZERO)), 0x1F},
		{"QWord constant", ret(q64(0x1122334455667788ull)), 0x1122334455667788ull},
		{"ToInteger of buffer", ret(cat({{0x99}, buffer({0x34, 0x12}), NONE})), 0x1234},
		{"ObjectType of a string", ret(cat({{0x8E}, str("x")})), ACPI_TYPE_STRING},
	};
	for (const auto &c : cases) {
		// Without a fresh namespace the second case would declare \TEST again.
		SetUp();
		ASSERT_EQ(load(method("TEST", 0, c.body)), AE_OK) << c.what;
		EXPECT_EQ(run("\\TEST"), c.expect) << c.what;
	}
}

// The revision in the table's header decides the width: with revision 1, Ones is 0xFFFFFFFF, and
// adding 1 to it wraps to 0 instead of giving 0x100000000.
TEST_F(Aml, IntegersAre32BitsInRevisionOneTables)
{
	ASSERT_EQ(load(cat({method("ONES", 0, ret(ONES)), method("WRAP", 0, ret(op2(0x72, d32(0xFFFFFFFF), ONE)))}), 1), AE_OK);
	EXPECT_EQ(run("\\ONES"), 0xFFFFFFFFull);
	EXPECT_EQ(run("\\WRAP"), 0u);
}

TEST_F(Aml, PackagesAndBuffers)
{
	// PKG0 names INT0 before INT0 is declared, so its last element cannot be resolved while the
	// package is being built and has to be looked up when NREF uses it.
	bytes aml = cat({
		name("PKG0", package({b8(10), str("two"), package({b8(30), b8(31)}), nm("INT0")})),
		name("INT0", b8(77)),
		name("BUF0", buffer({1, 2, 3, 4, 5, 6, 7, 8})),
		method("SIZE", 0, ret(op2(0x72, cat({{0x87}, nm("PKG0")}), cat({{0x87}, nm("BUF0")})))),
		method("NEST", 0, ret(deref(index(deref(index(nm("PKG0"), b8(2))), ONE)))),
		// A name in a package is resolved when used.
		method("NREF", 0, ret(deref(index(nm("PKG0"), b8(3))))),
		// Store through Index into a buffer byte, and a DWord field over it.
		method("BSET", 0, cat({store(b8(0xAA), index(nm("BUF0"), ONE)), cat({{0x8A}, nm("BUF0"), ZERO, nm("DW00")}),
				       ret(nm("DW00"))})),
		method("CONC", 0, ret(cat({{0x87}, op2(0x73, str("ab"), str("cde"))}))),
		method("MIDB", 0, ret(cat({{0x99}, cat({{0x9E}, nm("BUF0"), b8(6), b8(10), NONE}), NONE}))),
		method("MTCH", 0, ret(cat({{0x89}, package({b8(5), b8(9), b8(12)}), {4}, b8(9), {0}, ZERO, ZERO}))),
		// The resource end tag of the first template goes.
		method("CRES", 0, ret(cat({{0x87}, op2(0x84, buffer({0x22, 0x01, 0x00, 0x79, 0x00}), buffer({0x47, 0x79, 0x00}))}))),
	});
	ASSERT_EQ(load(aml), AE_OK);
	EXPECT_EQ(run("\\SIZE"), 4u + 8u);
	// Element 2 of PKG0 is the inner package {30, 31}, and element 1 of that is 31; each Index
	// needs its own DerefOf.
	EXPECT_EQ(run("\\NEST"), 31u);
	EXPECT_EQ(run("\\NREF"), 77u);
	// After the store the buffer starts 0x01, 0xAA, 0x03, 0x04, and the field reads these four
	// bytes low byte first. BUF0 stays changed for the calls that follow.
	EXPECT_EQ(run("\\BSET"), 0x0403AA01u);
	EXPECT_EQ(run("\\CONC"), 5u);
	// Ten bytes are asked for from offset 6 of an 8-byte buffer, so the result is cut to the two
	// that exist, 7 and 8, which read as 0x0807. BSET did not touch these.
	EXPECT_EQ(run("\\MIDB"), 0x0807u);
	// The package is {5, 9, 12}; the first element that satisfies the comparison with 9 is at
	// index 1.
	EXPECT_EQ(run("\\MTCH"), 1u);
	// The first template has 5 bytes and loses its two-byte end tag, the second adds 3: 3 + 3 = 6.
	// Plain joining would give 8, with an end tag in the middle that hides what follows it.
	EXPECT_EQ(run("\\CRES"), 6u);
}

TEST_F(Aml, StoreKeepsTheTargetsType)
{
	bytes aml = cat({
		name("BUFS", buffer({0, 0, 0, 0})),
		name("STR0", str("old")),
		// A longer value is cut to the buffer's size; the buffer stays 4 bytes.
		method("SBUF", 0, cat({store(d32(0x11223344), nm("BUFS")), store(buffer({9, 9, 9, 9, 9, 9}), nm("BUFS")),
				       ret(op2(0x72, cat({{0x87}, nm("BUFS")}), deref(index(nm("BUFS"), b8(3)))))})),
		method("SSTR", 0, cat({store(b8(0x1A), nm("STR0")), ret(cat({{0x87}, nm("STR0")}))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	// SBUF adds the buffer's size and its last byte. Had the buffer grown to the six bytes stored,
	// the sum would be 6 + 9 = 15.
	EXPECT_EQ(run("\\SBUF"), 4u + 9u);
	// The value is 0x1A, but a 64-bit integer is written out with all 16 digits, leading zeros
	// included.
	EXPECT_EQ(run("\\SSTR"), 16u);	// the integer's hex digits
}

// ---- control flow and methods ----

TEST_F(Aml, ControlFlowAndCalls)
{
	// In LOOP the increment has to come before the Continue: otherwise L0 would stay at 5 and the
	// loop would run into its iteration limit. In FACT the call to itself is followed by one term,
	// its argument, as the method's flags state.
	bytes aml = cat({
		// Sum of 0..9 skipping 5, stopping at 8 with Break.
		method("LOOP", 0, cat({store(ZERO, L0), store(ZERO, L1),
				       while_(lop(0x95, L0, b8(10)),
					      cat({{0x75}, L0, if_(lop(0x93, L0, b8(5)), {0x9F}), if_(lop(0x93, L0, b8(8)), {0xA5}),
						   op2(0x72, L1, L0, L1)})),
				       ret(L1)})),
		method("ELSE", 1, cat({if_(A0, ret(b8(1))), else_(ret(b8(2)))})),
		method("FACT", 1, cat({if_(lop(0x95, A0, b8(2)), ret(ONE)), ret(op2(0x77, A0, cat({nm("FACT"), op2(0x74, A0, ONE)})))})),
		method("ARGS", 2, ret(op2(0x74, A0, A1))),
		method("CALL", 0, ret(cat({nm("ARGS"), b8(50), b8(8)}))),
		// A reference argument is written through.
		name("VALU", b8(1)),
		method("SETR", 1, store(b8(99), A0)),
		method("BYRF", 0, cat({nm("SETR"), {0x71}, nm("VALU"), ret(nm("VALU"))})),
		// Names declared by a method vanish when it returns, so it can run twice.
		method("TEMP", 0, cat({name("TMP0", b8(3)), ret(nm("TMP0"))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	// L0 takes the values 1 to 8. Continue leaves out 5, and Break leaves at 8 before it is added,
	// so the sum is 23.
	EXPECT_EQ(run("\\LOOP"), 1u + 2 + 3 + 4 + 6 + 7);
	EXPECT_EQ(run("\\ELSE", {aml_integer(1)}), 1u);
	EXPECT_EQ(run("\\ELSE", {aml_integer(0)}), 2u);
	EXPECT_EQ(run("\\FACT", {aml_integer(10)}), 3628800u);
	// 50 - 8 shows that the arguments arrive in the order they are written; swapped, the result
	// would wrap below zero.
	EXPECT_EQ(run("\\CALL"), 42u);
	// SETR stores into its argument. Because BYRF passes a reference to VALU, the store lands in
	// VALU itself and not in the argument slot.
	EXPECT_EQ(run("\\BYRF"), 99u);
	EXPECT_EQ(run("\\TEMP"), 3u);
	EXPECT_EQ(run("\\TEMP"), 3u);
	EXPECT_EQ(aml_node_lookup(&aml_root, "\\TEMP.TMP0"), nullptr);
}

TEST_F(Aml, ScopesDevicesAndSearchRules)
{
	// The second Scope opens DEV0 again and adds LATE to it. It has to come after the device,
	// since Scope needs a name that exists.
	bytes aml = cat({
		{0x10}, pkg(cat({bytes{0x5C, 0x00}, name("ROOT", b8(1))})),
		{0x5B, 0x82}, pkg(cat({nm("DEV0"), name("_HID", str("PNP0A03")), name("_ADR", ZERO),
				       {0x5B, 0x82}, pkg(cat({nm("CHLD"), method("_STA", 0, ret(op2(0x72, nm("ROOT"), b8(0x0E))))}))})),
		{0x10}, pkg(cat({nm("DEV0"), name("LATE", b8(5))})),
		{0x5B, 0x83}, pkg(cat({nm("CPU0"), {0x01}, {0x10, 0xB0, 0, 0}, {0x06}})),
		{0x5B, 0x84}, pkg(cat({nm("PWR0"), {0x00}, {0x00, 0x00}, method("_STA", 0, ret(ONE))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	aml_node *chld = aml_node_lookup(&aml_root, "\\DEV0.CHLD");
	ASSERT_NE(chld, nullptr);
	EXPECT_EQ(chld->type, ACPI_TYPE_DEVICE);
	// \DEV0.CHLD has no ROOT, and neither has \DEV0, so the single-segment name is searched for
	// upwards until the namespace root: 1 + 0x0E = 0x0F.
	EXPECT_EQ(run("\\DEV0.CHLD._STA"), 0x0Fu);
	EXPECT_EQ(run("\\DEV0.LATE"), 5u);
	aml_node *cpu = aml_node_lookup(&aml_root, "\\CPU0");
	ASSERT_NE(cpu, nullptr);
	EXPECT_EQ(cpu->type, ACPI_TYPE_PROCESSOR);
	// The block address is stored low byte first: 0x10, 0xB0, 0, 0 is 0xB010.
	EXPECT_EQ(cpu->object->processor.pblk, 0xB010u);
	EXPECT_EQ(aml_node_lookup(&aml_root, "\\PWR0")->type, ACPI_TYPE_POWER);
	char path[64];
	aml_node_path(chld, path, sizeof(path));
	EXPECT_STREQ(path, "\\DEV0.CHLD");
}

// The ids a device reports: _HID and _CID as strings or EisaId()
// integers, a _CID list that mixes both, _UID in decimal, and _ADR.
TEST_F(Aml, ObjectInfoGivesEveryIdForm)
{
	// The same ids in their integer form; the test expects them to come back as the text "PNP0A03"
	// and "PNP0C02".
	const bytes pnp0a03 = d32(0x030AD041), pnp0c02 = d32(0x020CD041);
	bytes aml = cat({
		{0x5B, 0x82}, pkg(cat({nm("ROOT"), name("_HID", d32(0x080AD041)), name("_CID", pnp0a03),
				       name("_UID", b8(12)), name("_ADR", d32(0x001F0003))})),
		{0x5B, 0x82}, pkg(cat({nm("MIXD"), name("_HID", str("VRX0001")),
				       name("_CID", package({pnp0c02, str("VRX0002"), pnp0a03}))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	// A null uid means that the device has no _UID. MIXD has neither _UID nor _ADR, so it checks
	// that absent objects leave their valid bits clear.
	struct {
		const char *path, *hid, *uid;
		std::vector<std::string> cids;
		bool adr;
	} cases[] = {
		{"\\ROOT", "PNP0A08", "12", {"PNP0A03"}, true},
		{"\\MIXD", "VRX0001", nullptr, {"PNP0C02", "VRX0002", "PNP0A03"}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		acpi_handle h;
		ASSERT_EQ(acpi_get_handle(nullptr, c.path, &h), AE_OK);
		acpi_device_info *info = nullptr;
		ASSERT_EQ(acpi_get_object_info(h, &info), AE_OK);
		ASSERT_TRUE(info->valid & ACPI_VALID_HID);
		EXPECT_STREQ(info->hardware_id, c.hid);
		// The double negation turns the masked bit into a bool, so it can be compared whatever bit
		// the flag uses.
		EXPECT_EQ(!!(info->valid & ACPI_VALID_UID), c.uid != nullptr);
		EXPECT_STREQ(c.uid ? info->unique_id : "", c.uid ? c.uid : "");
		// Copying the list into strings compares the ids by text and also checks their number and
		// order, which has to be the order of the _CID package.
		std::vector<std::string> cids(info->compat_ids, info->compat_ids + info->compat_count);
		EXPECT_EQ(cids, c.cids);
		EXPECT_EQ(!!(info->valid & ACPI_VALID_CID), !c.cids.empty());
		EXPECT_EQ(!!(info->valid & ACPI_VALID_ADR), c.adr);
		// Without _ADR the address reads 0, which is also a possible address; callers have to look
		// at ACPI_VALID_ADR first.
		EXPECT_EQ(info->address, c.adr ? 0x001F0003u : 0u);
		// acpi_get_object_info() allocates the record, and the caller has to free it.
		free(info);
	}
}

// Shutting the interpreter down stops the OS layer's SCI and deferred
// calls while the namespace is still there, then takes the namespace.
TEST_F(Aml, TerminateStopsTheOsLayerBeforeTheNamespaceGoes)
{
	ASSERT_EQ(load(cat({{0x5B, 0x82}, pkg(cat({nm("TDEV"), name("_HID", str("VRX0001"))}))})), AE_OK);
	os_terminations = 0;
	// Set to false first, so that the expectation below can hold just if the OS layer's hook
	// really ran and found the device.
	namespace_at_os_terminate = false;
	EXPECT_EQ(acpi_terminate(), AE_OK);
	EXPECT_EQ(os_terminations, 1);
	EXPECT_TRUE(namespace_at_os_terminate);
	EXPECT_EQ(aml_node_lookup(&aml_root, "\\TDEV"), nullptr);
}

// ---- fields ----

struct width_case {
	// The access code as it stands in the field's flags, and the width in bits that the accesses
	// are expected to have on the bus.
	u8 access;
	u32 width_bits;
};

TEST_F(Aml, FieldAccessWidths)
{
	// Code 4 asks for 64 bits, but acpi_os_read_memory() and its write counterpart carry a u32, so
	// such an access shows up as 32-bit ones.
	const width_case cases[] = {{0, 8}, {1, 8}, {2, 16}, {3, 32}, {4, 32 /* memory splits into dwords */}, {5, 8}};
	for (const auto &c : cases) {
		SetUp();
		// A 16-bit field at bit 8 of a memory region at 0x1000.
		bytes aml = cat({region("MRGN", 0, w16(0x1000), b8(16)),
				 field("MRGN", c.access, cat({{0x00, 8}, fentry("FLD0", 16)})),
				 method("RDF_", 0, ret(nm("FLD0"))), method("WRF_", 1, store(A0, nm("FLD0")))});
		// The field covers the bytes 0x1001 and 0x1002. The four bytes set next differ from each
		// other, so a read that is off by a byte or has the wrong order gives a wrong number: the
		// right one is 0x3322.
		ASSERT_EQ(load(aml), AE_OK);
		memory[0x1000] = 0x11;
		memory[0x1001] = 0x22;
		memory[0x1002] = 0x33;
		memory[0x1003] = 0x44;
		EXPECT_EQ(run("\\RDF_"), 0x3322u) << "access " << (int)c.access;
		// Forgets the read, so that the widths checked below are those of the write.
		accesses.clear();
		run("\\WRF_", {aml_integer(0xBEEF)});
		// The neighbours at 0x1000 and 0x1003 have to keep their values. With 16-bit or wider
		// accesses this means that the interpreter reads the unit, replaces the field's bits and
		// writes the unit back.
		EXPECT_EQ(memory[0x1000], 0x11) << "access " << (int)c.access;
		EXPECT_EQ(memory[0x1001], 0xEF);
		EXPECT_EQ(memory[0x1002], 0xBE);
		EXPECT_EQ(memory[0x1003], 0x44);
		// Without this the loop below would pass on an empty list. The text it looks for, such as
		// "/16=", is the width part of record()'s format.
		ASSERT_FALSE(accesses.empty());
		for (auto &a : accesses)
			EXPECT_NE(a.find("/" + std::to_string(c.width_bits) + "="), std::string::npos)
				<< "access " << (int)c.access << ": " << a;
	}
}

struct update_case {
	// What happens to the bits of the access unit that lie outside the field: 0 keeps them, 1
	// writes them as ones, 2 writes them as zeros.
	u8 rule;
	u8 expect;	// the register after writing 1 into bit 0 of a 0x5A byte
};

// Writing 1 into bit 0 of 0x5A gives 0x5A | 1 = 0x5B when the others are kept, 0xFF when they
// become ones and 0x01 when they become zeros.
TEST_F(Aml, FieldUpdateAndLockRules)
{
	const update_case cases[] = {{0, 0x5B}, {1, 0xFF}, {2, 0x01}};
	for (const auto &c : cases) {
		SetUp();
		// Byte access, the lock rule, and the update rule shifted to its place at bit 5.
		bytes aml = cat({region("IORG", 1, w16(0x80), ONE), field("IORG", (u8)(0x01 | 0x10 | (c.rule << 5)), fentry("BIT0", 1)),
				 method("SET_", 0, store(ONE, nm("BIT0")))});
		ASSERT_EQ(load(aml), AE_OK);
		ports[0x80] = 0x5A;
		run("\\SET_");
		EXPECT_EQ(ports[0x80], c.expect) << "rule " << (int)c.rule;
		// The lock is taken once for the whole store. Keeping the other bits needs a read and a
		// write, and both have to happen under one hold, or another owner could change the
		// register in between.
		EXPECT_EQ(global_lock_taken, 1);
		EXPECT_EQ(global_lock_depth, 0);
	}
}

TEST_F(Aml, IndexBankAndConfigFields)
{
	// REGA is skipped to by 0x40, 0x04, which is 4 << 4 = 64 bits, so it sits at byte 8 of the
	// indexed space. BREG is skipped to by 16 bits and sits at byte 2 of BNKR, which is port 0x92.
	bytes aml = cat({
		region("IDXR", 1, w16(0x70), b8(2)),
		field("IDXR", 1, cat({fentry("INDX", 8), fentry("DATA", 8)})),
		{0x5B, 0x86}, pkg(cat({nm("INDX"), nm("DATA"), {0x01}, {0x00, 0x40, 0x04}, fentry("REGA", 8)})),
		method("RDA_", 0, ret(nm("REGA"))),
		region("BNKR", 1, w16(0x90), b8(4)),
		field("BNKR", 1, fentry("BANK", 8)),
		{0x5B, 0x87}, pkg(cat({nm("BNKR"), nm("BANK"), b8(3), {0x01}, {0x00, 0x10}, fentry("BREG", 8)})),
		method("WRB_", 0, store(b8(0x77), nm("BREG"))),
		{0x5B, 0x82}, pkg(cat({nm("PCIB"), name("_BBN", ZERO),
				       {0x5B, 0x82}, pkg(cat({nm("LPC0"), name("_ADR", d32(0x001F0000)), region("PIRQ", 2, b8(0x60), b8(4)),
							      field("PIRQ", 1, cat({fentry("PRQA", 8), fentry("PRQB", 8)}))}))})),
		method("CFG_", 0, cat({store(b8(0x8B), path3("PCIB", "LPC0", "PRQB")), ret(path3("PCIB", "LPC0", "PRQA"))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	// The simulated data port does not react to the index. That the right index was written is
	// checked separately, by looking at port 0x70 afterwards.
	ports[0x71] = 0x99;
	EXPECT_EQ(run("\\RDA_"), 0x99u);
	EXPECT_EQ(ports[0x70], 0x08) << "the index register gets the byte offset";
	run("\\WRB_");
	// The bank has to be selected before the access to BREG, or the value would go to whichever
	// bank was active.
	EXPECT_EQ(ports[0x90], 3) << "the bank register gets the bank value";
	EXPECT_EQ(ports[0x92], 0x77);
	// The device's number comes from _ADR, 0x001F0000, its high half being device 31 and its low
	// half function 0. The bus comes from the parent's _BBN. PRQA is at register 0x60 and PRQB
	// right after it, at 0x61.
	pci[(31u << 11) | 0x60] = 0x0A;
	EXPECT_EQ(run("\\CFG_"), 0x0Au);
	EXPECT_EQ(pci[(31u << 11) | 0x61], 0x8B);
}

// ---- mutexes, events, notify ----

TEST_F(Aml, MutexOrderingAndOwnership)
{
	// The byte after a mutex's name is its level: 1 for MLOW, 5 for MHIG. 0xFF, 0xFF after an
	// Acquire means to wait without a limit. In EVNT, L0 is 0 when the first wait succeeds and L1
	// is all ones when the second times out, so 0 + (ones & 2) = 2; had both timed out, the sum
	// would wrap to 1.
	bytes aml = cat({
		{0x5B, 0x01}, nm("MLOW"), {0x01},
		{0x5B, 0x01}, nm("MHIG"), {0x05},
		// Rising levels, released in reverse: fine, and nested acquires count.
		method("GOOD", 0, cat({{0x5B, 0x23}, nm("MLOW"), {0xFF, 0xFF}, {0x5B, 0x23}, nm("MHIG"), {0xFF, 0xFF},
				       {0x5B, 0x23}, nm("MHIG"), {0xFF, 0xFF}, {0x5B, 0x27}, nm("MHIG"), {0x5B, 0x27}, nm("MHIG"),
				       {0x5B, 0x27}, nm("MLOW"), ret(b8(1))})),
		method("DOWN", 0, cat({{0x5B, 0x23}, nm("MHIG"), {0xFF, 0xFF}, {0x5B, 0x23}, nm("MLOW"), {0xFF, 0xFF}, ret(b8(1))})),
		method("OUTO", 0, cat({{0x5B, 0x23}, nm("MLOW"), {0xFF, 0xFF}, {0x5B, 0x23}, nm("MHIG"), {0xFF, 0xFF},
				       {0x5B, 0x27}, nm("MLOW"), ret(b8(1))})),
		method("NOWN", 0, cat({{0x5B, 0x27}, nm("MLOW"), ret(b8(1))})),
		{0x5B, 0x02}, nm("EVT0"),
		method("EVNT", 0, cat({{0x5B, 0x24}, nm("EVT0"), store(cat({{0x5B, 0x25}, nm("EVT0"), ZERO}), L0),
				       store(cat({{0x5B, 0x25}, nm("EVT0"), ZERO}), L1), ret(op2(0x72, L0, op2(0x7B, L1, b8(2))))})),
	});
	ASSERT_EQ(load(aml), AE_OK);
	aml_object *r = nullptr;
	EXPECT_EQ(call("\\GOOD", {}, &r), AE_OK);
	aml_put(r);
	// Holding level 5, a method may not acquire level 1. Without the rule two methods could each
	// hold the mutex the other waits for.
	EXPECT_EQ(call("\\DOWN", {}, nullptr), AE_AML_MUTEX_ORDER);
	// MLOW is released while MHIG, acquired after it, is still held.
	EXPECT_EQ(call("\\OUTO", {}, nullptr), AE_AML_MUTEX_ORDER);
	EXPECT_EQ(call("\\NOWN", {}, nullptr), AE_AML_NOT_OWNER);
	// A walk that failed gave its mutexes back.
	EXPECT_EQ(aml_node_lookup(&aml_root, "\\MHIG")->object->mutex.owner, nullptr);
	// The first wait takes the signal, the second times out (Ones).
	EXPECT_EQ(run("\\EVNT"), 2u);
}

static void on_notify(acpi_handle h, u32 v, void *) { notifies.push_back({h, v}); }

TEST_F(Aml, NotifyReachesHandlers)
{
	// The method sends two notifies to the same device, 0x80 and 0x02; values from 0x80 up are the
	// device's own, those below are the system's.
	bytes aml = cat({{0x5B, 0x82}, pkg(cat({nm("BTN0")})), method("NTFY", 0, cat({{0x86}, nm("BTN0"), b8(0x80), {0x86}, nm("BTN0"), b8(0x02)}))});
	ASSERT_EQ(load(aml), AE_OK);
	aml_node *btn = aml_node_lookup(&aml_root, "\\BTN0");
	// The handler is hooked straight into the node, with a type that covers device notifies alone.
	aml_notify_handler dev = {nullptr, 2, on_notify, nullptr};
	btn->notify = &dev;
	aml_object *r = nullptr;
	EXPECT_EQ(call("\\NTFY", {}, &r), AE_OK);
	// The handler lives on the test's stack, so it has to be unhooked before the test returns.
	btn->notify = nullptr;
	ASSERT_EQ(notifies.size(), 1u) << "only the device notify reaches a device handler";
	EXPECT_EQ(notifies[0].first, btn);
	EXPECT_EQ(notifies[0].second, 0x80u);
}

// The root's handlers and the global ones get the root's own handle, the
// one they were installed on, not the node behind it.
TEST_F(Aml, NotifyOnTheRootPassesTheRootHandle)
{
	// 0x5C, 0x00 is the name of the root itself: the root prefix followed by an empty path.
	bytes aml = method("NTFY", 0, cat({{0x86}, {0x5C, 0x00}, b8(0x01)}));
	ASSERT_EQ(load(aml), AE_OK);
	ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, on_notify, nullptr), AE_OK);
	aml_object *r = nullptr;
	EXPECT_EQ(call("\\NTFY", {}, &r), AE_OK);
	// Removal names the same object, type and function as the installation did.
	acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, on_notify);
	ASSERT_EQ(notifies.size(), 1u);
	EXPECT_EQ(notifies[0].first, ACPI_ROOT_OBJECT);
	EXPECT_EQ(notifies[0].second, 1u);
}

// ---- bad code ----

struct bad_case {
	// One method body that has to be stopped, the status the caller gets, and a piece of the text
	// that has to appear in the log.
	const char *what;
	bytes body;
	acpi_status expect;
	const char *message;
};

TEST_F(Aml, BadCodeIsStopped)
{
	// Several cases sit just past a limit: index 4 of a 4-byte buffer is the first one outside,
	// and a 32-bit field at offset 1 of a 2-byte buffer needs 5 bytes. "Endless recursion" works
	// because the body is put into a method named BADM and calls that name.
	const bad_case cases[] = {
		{"endless loop", while_(ONE, {0xA3}), AE_AML_INFINITE_LOOP, "Loop limit"},
		{"endless recursion", cat({nm("BADM")}), AE_AML_METHOD_LIMIT, "nested past"},
		{"index past a buffer", ret(deref(index(buffer({1, 2, 3, 4}), b8(4)))), AE_AML_BUFFER_LIMIT, "past the end"},
		{"index past a package", ret(deref(index(package({ONE}), b8(7)))), AE_AML_PACKAGE_LIMIT, "past the end"},
		{"field past a buffer", cat({store(buffer({1, 2}), L0), {0x8A}, L0, ONE, nm("XXXX"), ret(nm("XXXX"))}), AE_AML_BUFFER_LIMIT,
		 "past the end"},
		{"store into a constant", store(b8(5), ONE), AE_AML_OPERAND_TYPE, "constant"},
		{"store into a method", store(b8(5), nm("BADM")), AE_AML_OPERAND_TYPE, "non-data"},
		{"divide by zero", ret(op2(0x78, ONE, ZERO, NONE)), AE_AML_DIVIDE_BY_ZERO, "Divide by zero"},
		{"uninitialised local", ret(L2), AE_AML_UNINITIALIZED_LOCAL, "Uninitialized local"},
		{"unknown opcode", bytes{0x5B, 0x77}, AE_AML_BAD_OPCODE, "opcode"},
		{"undefined name", ret(nm("NOPE")), AE_NOT_FOUND, "lookup failure"},
		{"truncated operand", bytes{0x72, 0x0C, 0x01}, AE_AML_BAD_OPCODE, "execution failed"},
	};
	for (const auto &c : cases) {
		SetUp();
		// Comes after SetUp(), which sets the limit back to 0xFFFF. The lower limit makes the
		// endless loop end sooner.
		aml_max_loop_iterations = 1000;
		// Loading succeeds even for these bodies, because a method's code is kept by its length
		// and decoded when it is called. An unknown opcode or name thus shows at the call.
		ASSERT_EQ(load(cat({method("BADM", 0, c.body)})), AE_OK) << c.what;
		host_log_take();
		EXPECT_EQ(call("\\BADM", {}, nullptr), c.expect) << c.what;
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.what;
	}
}

TEST_F(Aml, RegionsOverKernelMemoryAreRefused)
{
	// KMEM lies inside the kernel's 0x8000 to 0x9000. SMAL is one byte long, and OVER starts after
	// 8 skipped bits, that is at byte 1, just past its end.
	bytes aml = cat({region("KMEM", 0, w16(0x8800), b8(16)), field("KMEM", 1, fentry("KFLD", 8)),
			 region("SMAL", 0, w16(0x2000), ONE), field("SMAL", 1, cat({{0x00, 8}, fentry("OVER", 8)})),
			 method("RDK_", 0, ret(nm("KFLD"))), method("WRK_", 0, store(b8(1), nm("KFLD"))), method("RDO_", 0, ret(nm("OVER")))});
	ASSERT_EQ(load(aml), AE_OK);
	// The refusal is logged while the table loads, but the load goes on; the error reaches the
	// caller with the first access to the region.
	EXPECT_NE(host_log_take().find("lies in memory the kernel owns"), std::string::npos);
	accesses.clear();
	EXPECT_EQ(call("\\RDK_", {}, nullptr), AE_AML_ILLEGAL_ADDRESS);
	EXPECT_EQ(call("\\WRK_", {}, nullptr), AE_AML_ILLEGAL_ADDRESS);
	EXPECT_EQ(call("\\RDO_", {}, nullptr), AE_AML_REGION_LIMIT);
	// All three calls were refused before any hook was reached, so neither a read nor a write
	// happened.
	EXPECT_TRUE(accesses.empty());
}

// Every declared memory or I/O region is recorded with the OS layer for
// exactly as long as it exists: a method's own region until the method
// returns, a table's until it goes.
TEST_F(Aml, DeclaredRegionsAreDroppedWhenTheyGo)
{
	// SetUp() does not clear these records, and dropping an earlier test's regions may have added
	// some.
	region_records.clear();
	bytes aml = cat({region("SIO_", 1, w16(0x400), b8(8)), region("KMEM", 0, w16(0x8800), b8(16)),
			 region("CFG_", 2, ZERO, b8(0x40)),
			 method("MREG", 0, cat({region("TMPR", 0, w16(0x3000), b8(4)), field("TMPR", 1, fentry("TFLD", 8)),
						ret(nm("TFLD"))}))});
	ASSERT_EQ(load(aml), AE_OK);
	EXPECT_EQ(region_records, (std::vector<std::string>{"+1 400/8 SIO_"}))
		<< "configuration space and refused memory are not recorded";
	region_records.clear();
	memory[0x3000] = 0x5A;
	EXPECT_EQ(run("\\MREG"), 0x5Au);
	// The region is declared when the method runs and dropped when it returns, in this order,
	// which also leaves the name TMPR free for the next call.
	EXPECT_EQ(region_records, (std::vector<std::string>{"+0 3000/4 TMPR", "-0 3000/4"}));
	region_records.clear();
	aml_namespace_reset();
	EXPECT_EQ(region_records, (std::vector<std::string>{"-1 400/8"}));
}

// The block is one method whose length covers everything after its opcode, so whatever prefix is
// cut, the stated length reaches past the end and the load has to fail.
TEST_F(Aml, TruncatedTablesFailWithoutReadingPastTheEnd)
{
	bytes good = cat({method("M000", 0, ret(package({b8(1), str("abc"), buffer({1, 2, 3})})))});
	// Every prefix of a valid table loads or fails cleanly (the sanitiser
	// build catches a read past the end).
	for (size_t n = 1; n < good.size(); n++) {
		SetUp();
		bytes cut(good.begin(), good.begin() + (long)n);
		// An allocation of exactly n bytes puts the end of the heap block at the end of the table.
		// Through load() the copy's capacity could hide a read past it.
		auto *heap = new u8[n];
		memcpy(heap, cut.data(), n);
		acpi_status st = aml_load_table(heap, (u32)n, 2);
		EXPECT_NE(st, AE_OK) << "prefix " << n;
		// Has to come before the delete, since the namespace may still point into the block.
		aml_namespace_reset();
		delete[] heap;
	}
}

// The call depth limit sits exactly where it says: 32 nested calls run,
// the 33rd is refused.
TEST_F(Aml, CallDepthLimitIsExact)
{
	// REC_(n) calls REC_(n - 1) and adds 1, and REC_(0) returns 0, so REC_(n) returns n and needs
	// n + 1 nested calls.
	bytes aml = method("REC_", 1, cat({if_(lop(0x93, A0, ZERO), ret(ZERO)), ret(op2(0x72, cat({nm("REC_"), op2(0x74, A0, ONE)}), ONE))}));
	ASSERT_EQ(load(aml), AE_OK);
	// An argument of 31 needs 32 calls and gives 31; one of 32 needs a 33rd call and fails.
	EXPECT_EQ(run("\\REC_", {aml_integer(AML_MAX_CALL_DEPTH - 1)}), (u64)AML_MAX_CALL_DEPTH - 1);
	EXPECT_EQ(call("\\REC_", {aml_integer(AML_MAX_CALL_DEPTH)}, nullptr), AE_AML_METHOD_LIMIT);
}

// A value handed out stays what it was when the named object changes.
TEST_F(Aml, ValuesHandedOutAreNotChangedByLaterStores)
{
	ASSERT_EQ(load(cat({name("INT0", b8(7)), method("SET_", 0, store(b8(9), nm("INT0")))})), AE_OK);
	aml_object *held = nullptr;
	// The test holds its own reference to the value across the store. Were the named integer
	// changed in place, held would read 9 as well.
	ASSERT_EQ(aml_read_value(aml_node_lookup(&aml_root, "\\INT0"), &held), AE_OK);
	run("\\SET_");
	EXPECT_EQ(as_int(held), 7u);
	EXPECT_EQ(run("\\INT0"), 9u);
	aml_put(held);
}

// The loop limit counts iterations: the body runs exactly limit + 1 times
// before the method is stopped.
TEST_F(Aml, LoopLimitStopsAtTheLimit)
{
	// The count is kept in a named object, not in a local, because the locals are gone once the
	// method has been stopped.
	ASSERT_EQ(load(cat({name("CNT0", ZERO), method("SPIN", 0, while_(ONE, cat({{0x75}, nm("CNT0")})))})), AE_OK);
	aml_max_loop_iterations = 500;
	EXPECT_EQ(call("\\SPIN", {}, nullptr), AE_AML_INFINITE_LOOP);
	// With a limit of 500, passes 1 to 500 are within it, and the 501st still increments before
	// the check ends the loop.
	EXPECT_EQ(run("\\CNT0"), 501u);
}

// ---- the evaluation utilities ----

struct reference_case {
	const char *what;
	bytes value;	// what \REFS returns
	acpi_status expect;
	// How many handles the list has to report; a failure has to leave 0, not the number of
	// elements read before the bad one.
	u32 count;
	// An empty text is found in any log, so such a case checks nothing about the messages.
	const char *message;
};

TEST_F(Aml, EvaluateReferenceTakesOnlyPackagesOfResolvedNames)
{
	// The bad elements stand second, after a valid one, so they show that a partly filled list is
	// not handed back. The eleven names do not fit the list.
	const reference_case cases[] = {
		{"two devices", package({nm("DEVA"), nm("DEVB")}), AE_OK, 2, ""},
		{"an integer", ONE, AE_BAD_DATA, 0, "Expecting a [Package], found type 1"},
		{"an empty package", package({}), AE_BAD_DATA, 0, "[Package] has zero elements"},
		{"an integer element", package({nm("DEVA"), ONE}), AE_BAD_DATA, 0,
		 "Expecting a [Reference] package element, found type 1"},
		{"an unresolved name", package({nm("DEVA"), nm("NOPE")}), AE_NULL_ENTRY, 0, "Invalid reference in package"},
		{"eleven names",
		 package({nm("DEVA"), nm("DEVA"), nm("DEVA"), nm("DEVA"), nm("DEVA"), nm("DEVA"), nm("DEVA"), nm("DEVA"),
			  nm("DEVA"), nm("DEVA"), nm("DEVA")}),
		 AE_NO_MEMORY, 0, ""},
	};
	for (const auto &c : cases) {
		SetUp();
		bytes aml = cat({{0x5B, 0x82}, pkg(nm("DEVA")), {0x5B, 0x82}, pkg(nm("DEVB")), method("REFS", 0, ret(c.value))});
		ASSERT_EQ(load(aml), AE_OK) << c.what;
		acpi_ref_list list;
		// A count no case expects, so that a call that leaves the field untouched is noticed.
		list.count = 77;
		EXPECT_EQ(acpi_evaluate_reference(ACPI_ROOT_OBJECT, "\\REFS", nullptr, &list), c.expect) << c.what;
		EXPECT_EQ(list.count, c.count) << c.what;
		if (c.count == 2) {
			EXPECT_EQ(list.handles[0], (acpi_handle)aml_node_lookup(&aml_root, "\\DEVA"));
			EXPECT_EQ(list.handles[1], (acpi_handle)aml_node_lookup(&aml_root, "\\DEVB"));
		}
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.what;
	}
	EXPECT_EQ(acpi_evaluate_reference(ACPI_ROOT_OBJECT, "\\REFS", nullptr, nullptr), AE_BAD_PARAMETER);

	// A method that returns nothing is an empty result.
	SetUp();
	// An empty body falls through to the end without a Return, so the evaluation succeeds but
	// gives no object.
	ASSERT_EQ(load(method("NORT", 0, {})), AE_OK);
	acpi_ref_list list;
	list.count = 77;
	EXPECT_EQ(acpi_evaluate_reference(ACPI_ROOT_OBJECT, "\\NORT", nullptr, &list), AE_BAD_DATA);
	EXPECT_EQ(list.count, 0u);
	EXPECT_NE(host_log_take().find("ACPI: No return object (len 0 ptr "), std::string::npos);
}

TEST_F(Aml, EvaluateIntegerRefusesOtherResults)
{
	// Results of every size, small enough for the one-object buffer or not.
	ASSERT_EQ(load(cat({method("NUMB", 0, ret(b8(42))), method("TEXT", 0, ret(str("42"))),
			    method("LONG", 0, ret(str("a string longer than any integer"))),
			    method("PKG_", 0, ret(package({b8(1), b8(2), b8(3), b8(4)})))})),
		  AE_OK);
	// Set to 7 before each call that has to fail, to show that the caller's variable is written on
	// success alone.
	unsigned long long v = 7;
	EXPECT_EQ(acpi_evaluate_integer(ACPI_ROOT_OBJECT, "\\NUMB", nullptr, &v), AE_OK);
	EXPECT_EQ(v, 42u);
	// "42" is refused although it looks like a number: the function does not convert, it takes
	// just an integer object.
	for (const char *path : {"\\TEXT", "\\LONG", "\\PKG_"}) {
		v = 7;
		EXPECT_EQ(acpi_evaluate_integer(ACPI_ROOT_OBJECT, path, nullptr, &v), AE_BAD_DATA) << path;
		EXPECT_EQ(v, 7u) << path;
	}
	EXPECT_EQ(acpi_evaluate_integer(ACPI_ROOT_OBJECT, "\\NONE", nullptr, &v), AE_NOT_FOUND);
	EXPECT_EQ(acpi_evaluate_integer(ACPI_ROOT_OBJECT, "\\NUMB", nullptr, nullptr), AE_BAD_PARAMETER);
	// A refused result is left to the caller to report; nothing is logged here.
	EXPECT_EQ(host_log_take(), "");
}

// ---- general-purpose events ----

extern "C" {
// acpi_gbl_FADT is the table manager's.
u8 acpi_gbl_leave_wake_gpes_disabled = 1;
static std::vector<u32> gpe_counted;
void acpi_os_gpe_count(u32 n) { gpe_counted.push_back(n); }
}

static int gpe_handler_calls;
// The context is used as a switch: a non-null one makes the handler return 1, a null one 0.
static u32 on_gpe(void *context)
{
	gpe_handler_calls++;
	return context ? 1 : 0;
}

// Adds a block of 16 events at port 0x620 and a table with methods for events 3, 5 and 7. Tests
// raise a status bit in ports[], call acpi_ev_gpe_detect() and then look at the enable bytes, at
// \VAL_ and at the numbers counted.
class AmlGpe : public Aml {
protected:
	void SetUp() override
	{
		Aml::SetUp();
		// The table is a global, so fields another test set have to be cleared first.
		acpi_gbl_FADT = {};
		acpi_gbl_FADT.gpe0_block = 0x620;	/* two status bytes, then two enable bytes */
		// Half of the length is status and half is enable: 2 bytes of 8 bits give 16 events, with
		// status at 0x620 and 0x621 and enable at 0x622 and 0x623.
		acpi_gbl_FADT.gpe0_block_length = 4;
		gpe_counted.clear();
		gpe_handler_calls = 0;
		// The order matters: the Scope on \_GPE in the table needs that name to exist already, and
		// the search for event methods further down can find just what has been loaded.
		ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
		// The letter gives the trigger, L for level and E for edge, and the two digits are the
		// event's number in hex. Each method stores another value into \VAL_, which tells the
		// tests which one ran.
		bytes gpe_scope = cat({bytes{0x5C}, nm("_GPE"), method("_L03", 0, store(b8(0x33), nm("\\VAL_"))),
				       method("_E05", 0, store(b8(0x55), nm("\\VAL_"))), method("_L07", 0, store(b8(0x77), nm("\\VAL_")))});
		// The first element of LID0's _PRW names event 7 as the one that wakes the system, which
		// is why it is not enabled at run time although it has a method.
		bytes aml = cat({name("VAL_", ZERO), {0x10}, pkg(gpe_scope),
				 {0x5B, 0x82}, pkg(cat({nm("LID0"), name("_PRW", package({b8(7), b8(3)}))}))});
		ASSERT_EQ(load(aml), AE_OK);
		ASSERT_EQ(acpi_ev_gpe_initialize(), AE_OK);
	}
	// The enable byte for events 8 * reg to 8 * reg + 7.
	u8 en(u32 reg) { return ports[0x622 + reg]; }
	u32 status_of(u32 n)
	{
		u32 s = 0xDEAD;
		EXPECT_EQ(acpi_get_gpe_status(nullptr, n, 0, &s), AE_OK);
		return s;
	}
};

TEST_F(AmlGpe, MethodsAreFoundAndRunTimeOnesEnabled)
{
	EXPECT_EQ(acpi_current_gpe_count, 16u);
	EXPECT_EQ(en(0), (1 << 3) | (1 << 5)) << "a device's wake event stays disabled";
	EXPECT_EQ(en(1), 0);
	EXPECT_EQ(status_of(3), (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HANDLE));
	EXPECT_EQ(status_of(7), (u32)ACPI_EVENT_FLAG_HANDLE);
	EXPECT_EQ(status_of(9), 0u) << "no handler, no method";
	// Starts as something other than null, so the null expected below proves that the call wrote
	// it. Null is the answer for events of the fixed block, which belongs to no device.
	acpi_handle dev = (acpi_handle)1;
	EXPECT_EQ(acpi_get_gpe_device(15, &dev), AE_OK);
	EXPECT_EQ(dev, nullptr);
	// 15 is the last event of the block, so 16 is the first number refused.
	EXPECT_EQ(acpi_get_gpe_device(16, &dev), AE_NOT_EXIST);
	EXPECT_EQ(acpi_enable_gpe(nullptr, 16), AE_BAD_PARAMETER);
}

TEST_F(AmlGpe, LevelMethodRunsThenItsStatusIsCleared)
{
	// Raises event 3 as the hardware would, without going through the write hook.
	ports[0x620] = 1 << 3;
	accesses.clear();
	EXPECT_EQ(acpi_ev_gpe_detect(), 1u);
	EXPECT_EQ(gpe_counted, std::vector<u32>{3});
	EXPECT_EQ(run("\\VAL_"), 0x33u);
	EXPECT_EQ(ports[0x620], 0);
	EXPECT_EQ(en(0), (1 << 3) | (1 << 5)) << "enabled again after its method";
	// The clear comes after the method for a level event.
	std::vector<std::string> outs;
	// The prefix picks the writes to the status byte; those to the enable byte start with "out
	// 622/" and are left out.
	for (auto &a : accesses)
		if (a.rfind("out 620/", 0) == 0 || a.rfind("wr", 0) == 0)
			outs.push_back(a);
	ASSERT_FALSE(outs.empty());
	// 8 is 1 << 3: the write clears event 3 alone and would leave other pending events in the same
	// byte as they are.
	EXPECT_EQ(outs.back(), "out 620/8=8");
}

TEST_F(AmlGpe, DisabledOrUnsetEventsAreNotDispatched)
{
	// The status bit alone is not enough: an event is dispatched when its enable bit is set too.
	ports[0x620] = 1 << 7;	/* the wake event, not enabled */
	EXPECT_EQ(acpi_ev_gpe_detect(), 0u);
	EXPECT_TRUE(gpe_counted.empty());
	EXPECT_EQ(run("\\VAL_"), 0u);
}

TEST_F(AmlGpe, HandlerTakesOverAndTypesGate)
{
	// Event 9 has no method in the table. The non-null context makes on_gpe() return 1.
	ASSERT_EQ(acpi_install_gpe_handler(nullptr, 9, ACPI_GPE_EDGE_TRIGGERED, on_gpe, (void *)1), AE_OK);
	EXPECT_EQ(acpi_install_gpe_handler(nullptr, 9, ACPI_GPE_EDGE_TRIGGERED, on_gpe, nullptr), AE_ALREADY_EXISTS);
	EXPECT_EQ(status_of(9), (u32)ACPI_EVENT_FLAG_HANDLE) << "installed but not yet enabled";
	// The type has to be set before the event is enabled, because it decides whether enabling
	// touches the run-time register.
	ASSERT_EQ(acpi_set_gpe_type(nullptr, 9, ACPI_GPE_TYPE_RUNTIME), AE_OK);
	ASSERT_EQ(acpi_enable_gpe(nullptr, 9), AE_OK);
	// Event 9 is bit 9 - 8 = 1 of the second byte.
	EXPECT_EQ(en(1), 1 << 1);
	ports[0x621] = 1 << 1;
	EXPECT_EQ(status_of(9), (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HANDLE | ACPI_EVENT_FLAG_SET));
	EXPECT_EQ(acpi_ev_gpe_detect(), 1u);
	EXPECT_EQ(gpe_handler_calls, 1);
	EXPECT_EQ(gpe_counted, std::vector<u32>{9});
	EXPECT_EQ(en(1), 1 << 1) << "a handler's event stays enabled";
	// A wake-only type leaves the event off at run time but wake-enabled.
	ASSERT_EQ(acpi_set_gpe_type(nullptr, 9, ACPI_GPE_TYPE_WAKE), AE_OK);
	// Changing the type switches the event off at once, and the enable that follows sets just the
	// wake flag.
	EXPECT_EQ(en(1), 0);
	ASSERT_EQ(acpi_enable_gpe(nullptr, 9), AE_OK);
	EXPECT_EQ(en(1), 0);
	// The status bit is masked out, since the simulated hardware may still have it set and this
	// check is about the enable flags.
	EXPECT_EQ(status_of(9) & ~(u32)ACPI_EVENT_FLAG_SET, (u32)(ACPI_EVENT_FLAG_WAKE_ENABLED | ACPI_EVENT_FLAG_HANDLE));
	EXPECT_EQ(acpi_remove_gpe_handler(nullptr, 9, on_gpe), AE_OK);
	EXPECT_EQ(acpi_remove_gpe_handler(nullptr, 9, on_gpe), AE_NOT_EXIST);
	ASSERT_EQ(acpi_disable_all_gpes(), AE_OK);
	EXPECT_EQ(en(0), 0);
}

TEST_F(AmlGpe, EventWithNothingToRunIsDisabled)
{
	// Event 12 is bit 4 of the second byte and appears as 0C in the message. Nothing in the table
	// handles it.
	ASSERT_EQ(acpi_enable_gpe(nullptr, 12), AE_OK);
	ports[0x621] = 1 << 4;
	host_log_take();
	EXPECT_EQ(acpi_ev_gpe_detect(), 1u);
	// With nobody to deal with its cause the event could fire again and again, so it is switched
	// off after the first time.
	EXPECT_EQ(en(1), 0);
	EXPECT_NE(host_log_take().find("No handler or method for GPE[0C], disabling event"), std::string::npos);
}

TEST_F(Aml, OsiAnswersFromItsListUntilAnInterfaceIsTakenAway)
{
	// Comes before the load, so that _OSI exists when the methods below call it.
	ASSERT_EQ(acpi_initialize_subsystem(), AE_OK);
	ASSERT_EQ(load(cat({method("Q1__", 0, ret(cat({nm("_OSI"), str("Windows 2001.1 SP1")}))),
			    method("Q2__", 0, ret(cat({nm("_OSI"), str("Extended Address Space Descriptor")}))),
			    method("Q3__", 0, ret(cat({nm("_OSI"), str("Module Device")})))})),
		  AE_OK);
	EXPECT_EQ(run("\\Q1__"), ~0ull);
	EXPECT_EQ(run("\\Q2__"), ~0ull);
	EXPECT_EQ(run("\\Q3__"), 0u) << "not one of the interpreter's own";
	EXPECT_EQ(acpi_osi_invalidate("Windows 2001.1 SP1"), AE_OK);
	// The second attempt finds nothing, because the first one took the entry off the list. Q1__
	// changes its answer below, while Q2__ keeps its own.
	EXPECT_EQ(acpi_osi_invalidate("Windows 2001.1 SP1"), AE_NOT_FOUND);
	EXPECT_EQ(acpi_osi_invalidate("windows 2000"), AE_NOT_FOUND) << "names match exactly";
	EXPECT_EQ(run("\\Q1__"), 0u);
	EXPECT_EQ(run("\\Q2__"), ~0ull);
}

// ---- _OSC ----

struct osc_case {
	const char *what;
	// Bit 0 repeats the query flag and the bits above it report errors. 0x11 is thus a query
	// answered with capabilities masked: normal for a query, but for a request it means that not
	// everything was granted.
	u32 answer;	// the first word firmware hands back
	bool query;
	acpi_status expect;
	const char *message;
};

TEST_F(Aml, OscErrorBitsAndTheQueryRule)
{
	const osc_case cases[] = {
		{"clean answer", 0, false, AE_OK, ""},
		{"masked capabilities for a query", 0x11, true, AE_OK, ""},
		{"masked capabilities for a request", 0x11, false, AE_SUPPORT, ""},
		{"request failed", 0x02, false, AE_ERROR, "_OSC request failed"},
		{"invalid revision", 0x08, true, AE_ERROR, "_OSC invalid revision"},
	};
	for (const auto &c : cases) {
		SetUp();
		// _OSC returns its fourth argument with the first word replaced.
		const bytes A3{0x6B};
		// CDW1 is a field over the argument's own buffer, so the store changes the first word in
		// place and the other two go back as they came.
		bytes body = cat({{0x8A}, A3, ZERO, nm("CDW1"), store(d32(c.answer), nm("CDW1")), ret(A3)});
		ASSERT_EQ(load(cat({{0x5B, 0x82}, pkg(cat({nm("BRDG"), method("_OSC", 4, body)}))})), AE_OK) << c.what;
		// Three words: the query flag, what the OS supports and what control it asks for. The
		// third, 0x1D, has to come back unchanged.
		u32 caps[3] = {c.query ? 1u : 0u, 8, 0x1D};
		// The capabilities are 12 bytes and the return buffer starts empty, because acpi_run_osc()
		// allocates the answer.
		acpi_osc_context ctx = {"33DB4D5B-1FF7-401C-9657-7441C03DD766", 1, {12, caps}, {0, nullptr}};
		acpi_handle h = aml_node_lookup(&aml_root, "\\BRDG");
		EXPECT_EQ(acpi_run_osc(h, &ctx), c.expect) << c.what;
		// On success the answer is the caller's to free; on failure there has to be none, so a
		// caller that gives up has nothing to release.
		if (c.expect == AE_OK) {
			ASSERT_NE(ctx.ret.pointer, nullptr) << c.what;
			EXPECT_EQ(ctx.ret.length, 12u);
			EXPECT_EQ(((u32 *)ctx.ret.pointer)[2], 0x1Du);
			free(ctx.ret.pointer);
		} else {
			EXPECT_EQ(ctx.ret.pointer, nullptr) << c.what;
		}
		EXPECT_NE(host_log_take().find(c.message), std::string::npos) << c.what;
	}
}

TEST_F(Aml, OscUuidTextIsCheckedBeforeAnything)
{
	u8 uuid[16];
	ASSERT_EQ(acpi_str_to_uuid("33DB4D5B-1FF7-401C-9657-7441C03DD766", uuid), AE_OK);
	// The first three groups are stored low byte first, the rest as written: 33DB4D5B becomes 5B
	// 4D DB 33 and 1FF7 becomes F7 1F, while 9657 stays 96 57.
	const u8 want[16] = {0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F, 0x1C, 0x40, 0x96, 0x57, 0x74, 0x41, 0xC0, 0x3D, 0xD7, 0x66};
	EXPECT_EQ(memcmp(uuid, want, 16), 0);
	EXPECT_EQ(acpi_str_to_uuid("33DB4D5B-1FF7-401C-9657-7441C03DD76", uuid), AE_ERROR) << "35 characters";
	// The hyphens have to stand at their places, and in the next line the last character is not a
	// hex digit.
	EXPECT_EQ(acpi_str_to_uuid("33DB4D5B+1FF7-401C-9657-7441C03DD766", uuid), AE_ERROR);
	EXPECT_EQ(acpi_str_to_uuid("33DB4D5B-1FF7-401C-9657-7441C03DD76G", uuid), AE_ERROR);
	// The text is one character short. The root has no _OSC here, but the call has to fail on the
	// text already.
	acpi_osc_context ctx = {"33DB4D5B-1FF7-401C-9657-7441C03DD76", 1, {0, nullptr}, {0, nullptr}};
	EXPECT_EQ(acpi_run_osc(ACPI_ROOT_OBJECT, &ctx), AE_ERROR);
	EXPECT_EQ(acpi_run_osc(ACPI_ROOT_OBJECT, nullptr), AE_ERROR);
}

// ---- interrupt links ----

extern "C" {
// With model 1 acpi_pci_link_init() turns balancing on, unless acpi_irq_balance already holds a
// choice.
int acpi_noirq, acpi_strict, acpi_irq_model = 1;
static std::map<acpi_handle, acpi_device_record *> link_devices;
static acpi_driver_record *link_driver;
int acpi_bus_get_device(acpi_handle h, acpi_device_record **d)
{
	// Finds just the records that AmlLink::add() entered, by their namespace handle.
	auto it = link_devices.find(h);
	if (it == link_devices.end())
		return -ENODEV;
	*d = it->second;
	return 0;
}
int acpi_bus_get_status(acpi_device_record *d)
{
	// The value a device has without a _STA method. The evaluation then fails with AE_NOT_FOUND,
	// which is no error, and leaves this number in place.
	unsigned long long sta = 0x0F;
	acpi_status st = acpi_evaluate_integer(d->handle, "_STA", nullptr, &sta);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
		return -ENODEV;
	d->status = (u32)sta;
	return 0;
}
int acpi_bus_register_driver(acpi_driver_record *driver)
{
	// Just remembers the driver. No bus is scanned, so a link is added when a test calls add().
	link_driver = driver;
	return 0;
}
}

// Links whose _SRS stores the IRQ it is given and whose _CRS reports it
// back (at first the one the firmware left, if any), with _PRS {5, 10, 11}
// as an IRQ descriptor.
static bytes link_device(const char *n, u8 firmware_irq = 0)
{
	// The mask is a 16-bit word, low byte first: 1 << 5 | 1 << 10 | 1 << 11 = 0x0C20, stored as
	// 0x20, 0x0C.
	bytes prs = buffer({0x23, 0x20, 0x0C, 0x18, 0x79, 0x00});	/* IRQ {5,10,11}, level, low, shared */
	// MASK is a word field at byte 1 of the template. IRQ 10 gives 1 << 10 = 0x0400. A link
	// without an IRQ has IRQN 0, which would shift to 1 and claim IRQ 0, so the If clears the mask
	// again.
	bytes crs = cat({store(buffer({0x23, 0x00, 0x00, 0x18, 0x79, 0x00}), L0), {0x8B}, L0, ONE, nm("MASK"),
			 store(op2(0x79, ONE, nm("IRQN")), nm("MASK")), if_(lop(0x93, nm("IRQN"), ZERO), store(ZERO, nm("MASK"))),
			 ret(L0)});
	// The position of the lowest set bit counts from one, hence the decrement: for IRQ 11 the mask
	// is 0x0800, the position is 12 and IRQN becomes 11.
	bytes srs = cat({{0x8B}, A0, ONE, nm("SMSK"), store(cat({{0x82}, nm("SMSK"), NONE}), nm("IRQN")),
			 {0x76}, nm("IRQN")});
	return cat({{0x5B, 0x82}, pkg(cat({nm(n), name("_HID", str("PNP0C0F")),
					  name("IRQN", firmware_irq ? b8(firmware_irq) : ZERO), name("_PRS", prs),
					  method("_CRS", 0, crs), method("_SRS", 1, srs), method("_DIS", 0, store(ZERO, nm("IRQN")))}))});
}

// A link with no _PRS whose _DIS leaves a mark.
static bytes unreadable_link_device(const char *n)
{
	// DISN starts at 0 and becomes 1 when _DIS runs, so a test can read from the namespace that
	// the link was switched off.
	return cat({{0x5B, 0x82}, pkg(cat({nm(n), name("_HID", str("PNP0C0F")), name("DISN", ZERO),
					  method("_DIS", 0, store(ONE, nm("DISN")))}))});
}

// The fixture for the interrupt link driver. A test first calls acpi_pci_link_init(), which
// registers the driver, and then add() for each link it needs; add() uses the registered driver,
// so the order is fixed.
class AmlLink : public Aml {
protected:
	void SetUp() override
	{
		Aml::SetUp();
		link_devices.clear();
		link_driver = nullptr;
		// The penalties are a global array that allocation and the command line options change, so
		// each test starts from the same numbers.
		for (int i = 16; i < 256; i++)
			acpi_irq_penalty[i] = 0;
		// The lower the number, the sooner an IRQ is chosen. Of the possible 5, 10 and 11, the
		// first costs 0x10000 and the other two nothing.
		static const int initial[16] = {0x1000000, 0x1000000, 0x1000000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000,
						0x10000, 0, 0, 0, 0x100000, 0x100000, 0x100000, 0x100000};
		memcpy(acpi_irq_penalty, initial, sizeof(initial));
		// Below zero means that no option has chosen yet.
		acpi_irq_balance = -1;
		acpi_gbl_FADT.sci_interrupt = 9;
		// LNKC comes with IRQ 10, which its _PRS offers, and LNKD with 7, which it does not; LNKA
		// and LNKB have none.
		ASSERT_EQ(load(cat({link_device("LNKA"), link_device("LNKB"), link_device("LNKC", 10), link_device("LNKD", 7),
				     unreadable_link_device("LNKX")})), AE_OK);
	}
	void TearDown() override
	{
		// The driver gives up each link before its record is deleted, and both happen before the
		// namespace goes, since the records hold handles of its nodes.
		for (auto &[h, d] : link_devices) {
			// Null in a test that never initialised the driver.
			if (link_driver)
				link_driver->ops.remove(d, 0);
			delete d;
		}
		link_devices.clear();
		Aml::TearDown();
	}
	acpi_handle add(const char *path, int want = 0)
	{
		aml_node *n = aml_node_lookup(&aml_root, path);
		// The parentheses clear the record, so the four characters copied into bus_id below are
		// followed by a NUL.
		auto *d = new acpi_device_record();
		d->handle = n;
		d->status = 0x0F;
		// Skips the backslash, so the path has to be a root-level name such as "\\LNKA".
		memcpy(d->pnp.bus_id, path + 1, 4);
		// The record stays listed even when the driver refuses the link, so TearDown() deletes it
		// in either case.
		link_devices[n] = d;
		EXPECT_EQ(link_driver->ops.add(d), want) << path;
		return n;
	}
};

extern "C" int acpi_pci_link_init(void);


TEST_F(AmlLink, PenaltiesSteerTheChoiceAndCrsAgrees)
{
	ASSERT_EQ(acpi_pci_link_init(), 0);
	ASSERT_NE(link_driver, nullptr);
	host_log_take();
	acpi_handle a = add("\\LNKA"), b = add("\\LNKB");
	std::string log = host_log_take();
	EXPECT_NE(log.find("ACPI: PCI Interrupt Link [LNKA] (IRQs 5 10 11)\n"), std::string::npos) << log;
	EXPECT_EQ(acpi_irq_balance, 1) << "an I/O APIC balances";
	int trig = -1, pol = -1;
	char *name = nullptr;
	// 10 and 11 both cost nothing at this point, and 11 is taken. Its user then adds 0x1000, which
	// makes 10 the cheapest for the next link.
	EXPECT_EQ(acpi_pci_link_allocate_irq(a, 0, &trig, &pol, &name), 11);
	EXPECT_STREQ(name, "LNKA");
	EXPECT_EQ(trig, ACPI_LEVEL_SENSITIVE);
	EXPECT_EQ(pol, ACPI_ACTIVE_LOW);
	EXPECT_EQ(run("\\LNKA.IRQN"), 11u) << "_SRS was given 11";
	EXPECT_EQ(acpi_irq_penalty[11], 0x1000) << "one user";
	EXPECT_EQ(acpi_pci_link_allocate_irq(b, 0, nullptr, nullptr, nullptr), 10) << "11 now carries a user";
	EXPECT_EQ(acpi_pci_link_allocate_irq(a, 0, nullptr, nullptr, nullptr), 11) << "an initialised link keeps its IRQ";
	log = host_log_take();
	EXPECT_NE(log.find("ACPI: PCI Interrupt Link [LNKB] enabled at IRQ 10\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("BIOS reported"), std::string::npos);
	// A link device has one interrupt, so 0 is the only index accepted.
	EXPECT_EQ(acpi_pci_link_allocate_irq(a, 1, nullptr, nullptr, nullptr), -1);
	EXPECT_NE(host_log_take().find("Invalid index 1"), std::string::npos);
	// LNKA was allocated twice above, so one free leaves a user, and _DIS must not run yet.
	EXPECT_EQ(acpi_pci_link_free_irq(a), 11);
	EXPECT_EQ(run("\\LNKA.IRQN"), 11u) << "a referenced link is not switched off";
}

TEST_F(AmlLink, WithoutBalancingTheFirmwaresIrqStaysUnlessPrsLacksIt)
{
	acpi_irq_balance = 0;	/* "acpi_irq_nobalance" */
	ASSERT_EQ(acpi_pci_link_init(), 0);
	EXPECT_EQ(acpi_irq_balance, 0) << "the option outlasts the I/O APIC default";
	host_log_take();
	acpi_handle c = add("\\LNKC"), d = add("\\LNKD");
	std::string log = host_log_take();
	EXPECT_NE(log.find("ACPI: PCI Interrupt Link [LNKC] (IRQs 5 *10 11)\n"), std::string::npos) << log;
	EXPECT_NE(log.find("ACPI: PCI Interrupt Link [LNKD] (IRQs 5 10 11) *7\n"), std::string::npos) << log;
	// Makes the IRQ that LNKC already has dearer than 11, so that keeping it cannot be put down to
	// the penalties.
	acpi_irq_penalty[10] += 0x10000;
	EXPECT_EQ(acpi_pci_link_allocate_irq(c, 0, nullptr, nullptr, nullptr), 10) << "kept though 11 is cheaper";
	// The penalties stand at 0x10000 for 5, more than that for 10, and 0 for 11.
	EXPECT_EQ(acpi_pci_link_allocate_irq(d, 0, nullptr, nullptr, nullptr), 11) << "7 is not possible: chosen afresh";
	EXPECT_EQ(run("\\LNKD.IRQN"), 11u);
}

TEST_F(AmlLink, LinkWithoutPossibleIrqsIsRefusedButSwitchedOff)
{
	ASSERT_EQ(acpi_pci_link_init(), 0);
	host_log_take();
	// The driver returns an error, but the handle is still needed for the checks below.
	acpi_handle x = add("\\LNKX", -ENODEV);
	EXPECT_NE(host_log_take().find("Evaluating _PRS"), std::string::npos);
	EXPECT_EQ(run("\\LNKX.DISN"), 1u) << "_DIS runs on a link whose add failed";
	// The refused link left nothing in the record, which is how the allocation after this knows
	// that there is no link.
	EXPECT_EQ(link_devices[x]->driver_data, nullptr);
	EXPECT_EQ(acpi_pci_link_allocate_irq(x, 0, nullptr, nullptr, nullptr), -1);
	EXPECT_NE(host_log_take().find("Invalid link context"), std::string::npos);
}

TEST_F(AmlLink, IsaOptionMakesLinksAvoidAnIrq)
{
	// A writable array, because the option parsers take a plain char pointer, to which a string
	// literal does not convert.
	char opt[] = "10,99999,11";
	acpi_irq_isa(opt);
	EXPECT_EQ(acpi_irq_penalty[10], 0x100000);
	EXPECT_EQ(acpi_irq_penalty[11], 0x100000) << "a number out of range is skipped, the list goes on";
	char pci[] = "13";
	acpi_irq_pci(pci);
	// Marking 13 for PCI takes away the 0x100000 it started with.
	EXPECT_EQ(acpi_irq_penalty[13], 0);
	ASSERT_EQ(acpi_pci_link_init(), 0);
	acpi_handle a = add("\\LNKA");
	// 5 costs 0x10000, while 10 and 11 now cost 0x100000 each, so 5 wins although it was the
	// dearest before.
	EXPECT_EQ(acpi_pci_link_allocate_irq(a, 0, nullptr, nullptr, nullptr), 5) << "only 5 is left without the ISA mark";
}

struct descriptor_case {
	const char *what;
	bytes tmpl;
	u8 type;
	std::vector<u32> irqs;
	// Triggering is 1 for edge and 0 for level, polarity is 1 for active low and 0 for active
	// high.
	u8 triggering, polarity;
};

// The position is moved past each descriptor, so the second call on the same template has to land
// exactly on the end tag; a wrong length for the first descriptor would show there.
TEST(AcpiLinkResources, DescriptorsAreReadByTheirTags)
{
	// In the first case the mask is 0x8000, which is bit 15. Without a flags byte the interrupt
	// counts as edge triggered and active high.
	const descriptor_case cases[] = {
		{"IRQ without flags", {0x22, 0x00, 0x80, 0x79, 0}, ACPI_RESOURCE_TYPE_IRQ, {15}, 1, 0},
		{"IRQ level low", {0x23, 0x20, 0x0C, 0x18, 0x79, 0}, ACPI_RESOURCE_TYPE_IRQ, {5, 10, 11}, 0, 1},
		{"extended IRQ", {0x89, 0x06, 0x00, 0x09, 0x01, 0x10, 0, 0, 0, 0x79, 0}, ACPI_RESOURCE_TYPE_EXTENDED_IRQ, {16}, 0, 0},
		{"extended IRQ edge low", {0x89, 0x0A, 0x00, 0x07, 0x02, 5, 0, 0, 0, 7, 0, 0, 0, 0x79, 0},
		 ACPI_RESOURCE_TYPE_EXTENDED_IRQ, {5, 7}, 1, 1},
	};
	for (const auto &c : cases) {
		u32 pos = 0;
		acpi_irq_resource r;
		ASSERT_TRUE(acpi_link_next_irq_descriptor(c.tmpl.data(), (u32)c.tmpl.size(), &pos, &r)) << c.what;
		EXPECT_EQ(r.type, c.type) << c.what;
		EXPECT_EQ(std::vector<u32>(r.interrupts, r.interrupts + r.count), c.irqs) << c.what;
		EXPECT_EQ(r.triggering, c.triggering) << c.what;
		EXPECT_EQ(r.polarity, c.polarity) << c.what;
		ASSERT_TRUE(acpi_link_next_irq_descriptor(c.tmpl.data(), (u32)c.tmpl.size(), &pos, &r)) << c.what;
		EXPECT_EQ(r.type, ACPI_RESOURCE_TYPE_END_TAG) << c.what;
	}
	// The header announces 6 bytes after itself but one is there, so the reader has to compare the
	// length with the size before it looks at the body.
	const bytes cut = {0x89, 0x06, 0x00, 0x01};
	u32 pos = 0;
	acpi_irq_resource r;
	EXPECT_FALSE(acpi_link_next_irq_descriptor(cut.data(), (u32)cut.size(), &pos, &r)) << "a descriptor past the end";
}

// ---- resource templates and the resource walk ----

struct resource_case {
	const char *what;
	bytes tmpl;	/* one descriptor */
	u32 type;
	// Looks at the members of the union that belong to the type; reading others would give no
	// meaning.
	std::function<void(const acpi_resource &)> check;
};

// Going both ways catches errors that one direction hides: a field that the decoder drops is
// missing from the encoded bytes, even when no check looks at it.
TEST(AcpiResources, EachDescriptorDecodesAndEncodesBackToItsBytes)
{
	const bytes source = {0x01, '\\', 'L', 'N', 'K', 0};	/* index 1, "\LNK" */
	const resource_case cases[] = {
		{"IRQ without flags", {0x22, 0x00, 0x80}, ACPI_RESOURCE_TYPE_IRQ, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.irq.interrupt_count, 1);
			 EXPECT_EQ(r.data.irq.interrupts[0], 15);
			 EXPECT_EQ(r.data.irq.triggering, 1) << "no flags byte means edge";
			 EXPECT_EQ(r.data.irq.descriptor_length, 2);
		 }},
		{"IRQ level low shared", {0x23, 0x20, 0x0C, 0x18}, ACPI_RESOURCE_TYPE_IRQ, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.irq.interrupt_count, 3);
			 // The mask 0x0C20 is spread out into a list in rising order: 5, 10, 11.
			 EXPECT_EQ(r.data.irq.interrupts[2], 11);
			 EXPECT_EQ(r.data.irq.triggering, 0);
			 EXPECT_EQ(r.data.irq.polarity, 1);
			 EXPECT_EQ(r.data.irq.sharable, 1);
		 }},
		{"DMA", {0x2A, 0x14, 0x06}, ACPI_RESOURCE_TYPE_DMA, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.dma.channel_count, 2);
			 // The mask 0x14 has bits 2 and 4 set, so the second channel is 4.
			 EXPECT_EQ(r.data.dma.channels[1], 4);
			 EXPECT_EQ(r.data.dma.bus_master, 1);
			 EXPECT_EQ(r.data.dma.transfer, 2);
		 }},
		{"start dependent", {0x31, 0x09}, ACPI_RESOURCE_TYPE_START_DEPENDENT, [](const acpi_resource &r) {
			 // The byte 0x09 is 1001 in binary: the low two bits give 1 and the next two give 2.
			 EXPECT_EQ(r.data.start_dpf.compatibility_priority, 1);
			 EXPECT_EQ(r.data.start_dpf.performance_robustness, 2);
		 }},
		{"end dependent", {0x38}, ACPI_RESOURCE_TYPE_END_DEPENDENT, [](const acpi_resource &) {}},
		{"I/O", {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08}, ACPI_RESOURCE_TYPE_IO, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.io.io_decode, 1);
			 EXPECT_EQ(r.data.io.minimum, 0x3F8);
			 EXPECT_EQ(r.data.io.maximum, 0x3F8);
			 EXPECT_EQ(r.data.io.alignment, 1);
			 EXPECT_EQ(r.data.io.address_length, 8);
		 }},
		{"fixed I/O", {0x4B, 0x60, 0x00, 0x01}, ACPI_RESOURCE_TYPE_FIXED_IO, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.fixed_io.address, 0x60);
			 EXPECT_EQ(r.data.fixed_io.address_length, 1);
		 }},
		{"memory 24", {0x81, 0x09, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x01, 0x02, 0x00},
		 ACPI_RESOURCE_TYPE_MEMORY24, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.memory24.write_protect, 1);
			 // Addresses and length count in units of 256 bytes, so 0x0A00 means 0xA0000 and a
			 // length of 2 means 0x200. The alignment is in bytes already and is taken as it is.
			 EXPECT_EQ(r.data.memory24.minimum, 0xA0000u);
			 EXPECT_EQ(r.data.memory24.maximum, 0xB0000u);
			 EXPECT_EQ(r.data.memory24.alignment, 0x100u);
			 EXPECT_EQ(r.data.memory24.address_length, 0x200u);
		 }},
		{"memory 32", {0x85, 0x11, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0xF0, 0xD0, 0xFE, 0x00, 0x10, 0x00, 0x00,
			       0x00, 0x04, 0x00, 0x00},
		 ACPI_RESOURCE_TYPE_MEMORY32, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.memory32.write_protect, 0);
			 EXPECT_EQ(r.data.memory32.minimum, 0xFED00000u);
			 EXPECT_EQ(r.data.memory32.maximum, 0xFED0F000u);
			 EXPECT_EQ(r.data.memory32.alignment, 0x1000u);
			 EXPECT_EQ(r.data.memory32.address_length, 0x400u);
		 }},
		{"fixed memory 32", {0x86, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00},
		 ACPI_RESOURCE_TYPE_FIXED_MEMORY32, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.fixed_memory32.address, 0xFED00000u);
			 EXPECT_EQ(r.data.fixed_memory32.address_length, 0x400u);
		 }},
		{"address 16 bus range", {0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
					  0x00, 0x01},
		 ACPI_RESOURCE_TYPE_ADDRESS16, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.address16.resource_type, ACPI_RESOURCE_BUS_NUMBER_RANGE);
			 EXPECT_EQ(r.data.address16.producer_consumer, ACPI_PRODUCER);
			 EXPECT_EQ(r.data.address16.min_address_fixed, 1);
			 EXPECT_EQ(r.data.address16.max_address_fixed, 1);
			 EXPECT_EQ(r.data.address16.maximum, 0xFFu);
			 EXPECT_EQ(r.data.address16.address_length, 0x100u);
		 }},
		{"address 32 with a source", cat({{0x87, 0x1D, 0x00, 0x00, 0x0D, 0x03}, {0, 0, 0, 0}, {0, 0, 0, 0x80},
						    {0xFF, 0xFF, 0xFF, 0xBF}, {0, 0, 0, 0}, {0, 0, 0, 0x40}, source}),
		 ACPI_RESOURCE_TYPE_ADDRESS32, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.address32.resource_type, ACPI_RESOURCE_MEMORY_RANGE);
			 EXPECT_EQ(r.data.address32.producer_consumer, ACPI_CONSUMER);
			 EXPECT_EQ(r.data.address32.info, 3);
			 EXPECT_EQ(r.data.address32.minimum, 0x80000000u);
			 EXPECT_EQ(r.data.address32.maximum, 0xBFFFFFFFu);
			 EXPECT_EQ(r.data.address32.address_length, 0x40000000u);
			 // After the fixed part come one index byte and a string ending in NUL. That they are
			 // there shows just in the descriptor's length, which is larger than the fixed part
			 // needs.
			 EXPECT_EQ(r.data.address32.resource_source.index, 1);
			 EXPECT_STREQ(r.data.address32.resource_source.string_ptr, "\\LNK");
		 }},
		{"address 64", cat({{0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x03}, bytes(8, 0), {0, 0, 0, 0, 8, 0, 0, 0},
				    {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}, {0x10, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 8, 0, 0, 0}}),
		 ACPI_RESOURCE_TYPE_ADDRESS64, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.address64.minimum, 0x800000000ull);
			 EXPECT_EQ(r.data.address64.maximum, 0xFFFFFFFFFull);
			 EXPECT_EQ(r.data.address64.translation_offset, 0x10ull);
			 EXPECT_EQ(r.data.address64.address_length, 0x800000000ull);
			 // The conversion takes a pointer that is not const, while the check gets a const
			 // reference.
			 acpi_resource copy = r;
			 acpi_resource_address64 a;
			 ASSERT_EQ(acpi_resource_to_address64(&copy, &a), AE_OK);
			 EXPECT_EQ(a.maximum, 0xFFFFFFFFFull);
		 }},
		{"extended IRQ with a source", cat({{0x89, 0x10, 0x00, 0x0D, 0x02, 0x10, 0, 0, 0, 0x17, 0, 0, 0}, source}),
		 ACPI_RESOURCE_TYPE_EXTENDED_IRQ, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.extended_irq.producer_consumer, ACPI_CONSUMER);
			 EXPECT_EQ(r.data.extended_irq.triggering, 0);
			 EXPECT_EQ(r.data.extended_irq.polarity, 1);
			 EXPECT_EQ(r.data.extended_irq.sharable, 1);
			 EXPECT_EQ(r.data.extended_irq.interrupt_count, 2);
			 EXPECT_EQ(r.data.extended_irq.interrupts[1], 0x17u);
			 EXPECT_STREQ(r.data.extended_irq.resource_source.string_ptr, "\\LNK");
		 }},
		{"generic register", {0x82, 0x0C, 0x00, 0x01, 0x08, 0x00, 0x01, 0x64, 0, 0, 0, 0, 0, 0, 0},
		 ACPI_RESOURCE_TYPE_GENERIC_REGISTER, [](const acpi_resource &r) {
			 EXPECT_EQ(r.data.generic_reg.space_id, 1);
			 EXPECT_EQ(r.data.generic_reg.bit_width, 8);
			 EXPECT_EQ(r.data.generic_reg.address, 0x64u);
		 }},
		{"end tag", {0x79, 0x00}, ACPI_RESOURCE_TYPE_END_TAG, [](const acpi_resource &) {}},
	};
	for (const auto &c : cases) {
		u32 pos = 0;
		acpi_resource r;
		ASSERT_EQ(acpi_rs_decode(c.tmpl.data(), (u32)c.tmpl.size(), &pos, &r), AE_OK) << c.what;
		// The position has to stop at the descriptor's last byte plus one, or a walk over several
		// descriptors would go out of step.
		EXPECT_EQ(pos, c.tmpl.size()) << c.what;
		EXPECT_EQ(r.type, c.type) << c.what;
		c.check(r);
		u8 out[512];
		u32 n = acpi_rs_encode(&r, out, sizeof(out));
		EXPECT_EQ(bytes(out, out + n), c.tmpl) << c.what << ": encoding gives the descriptor back";
		// One byte less than needed gives 0, not a shortened descriptor, so a caller can tell lack
		// of room from success.
		EXPECT_EQ(acpi_rs_encode(&r, out, n - 1), 0u) << c.what << ": no room, nothing written";
	}
	acpi_resource io = {};
	io.type = ACPI_RESOURCE_TYPE_IO;
	acpi_resource_address64 a;
	// I/O ports have a range too, but the conversion accepts just the address descriptors.
	EXPECT_EQ(acpi_resource_to_address64(&io, &a), AE_BAD_PARAMETER);
}

TEST(AcpiResources, MalformedDescriptorsAreRefused)
{
	// Most of these state a length that does not fit their type, though the bytes are all there;
	// others are cut off by the end of the buffer. Both have to end in an error before a field
	// outside the descriptor is read.
	const struct {
		const char *what;
		bytes tmpl;
		acpi_status want;
	} cases[] = {
		{"IRQ of one byte", {0x21, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"DMA of three bytes", {0x2B, 0, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"start dependent of two bytes", {0x32, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"end dependent with a body", {0x39, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"I/O of six bytes", {0x46, 1, 0, 0, 0, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"fixed I/O of two bytes", {0x4A, 0x60, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"end tag of two bytes", {0x7A, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"memory 24 of eight bytes", cat({{0x81, 0x08, 0x00}, bytes(8, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"memory 32 of sixteen bytes", cat({{0x85, 0x10, 0x00}, bytes(16, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"fixed memory 32 of ten bytes", cat({{0x86, 0x0A, 0x00}, bytes(10, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"address 16 too short", cat({{0x88, 0x0C, 0x00}, bytes(12, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"address 32 too short", cat({{0x87, 0x16, 0x00}, bytes(22, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"address 64 too short", cat({{0x8A, 0x2A, 0x00}, bytes(42, 0)}), AE_AML_BAD_RESOURCE_LENGTH},
		{"address source without its NUL", cat({{0x88, 0x10, 0x00}, bytes(13, 0), {1, 'A', 'B'}}),
		 AE_AML_BAD_RESOURCE_LENGTH},
		{"extended IRQ counting past its body", {0x89, 0x06, 0x00, 0x01, 0x02, 5, 0, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"extended IRQ without interrupts", {0x89, 0x02, 0x00, 0x01, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
		{"large descriptor past the buffer", {0x86, 0x09, 0x00, 0, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"small descriptor past the buffer", {0x47, 1, 0}, AE_AML_BAD_RESOURCE_LENGTH},
		{"large header cut", {0x86, 0x09}, AE_AML_BAD_RESOURCE_LENGTH},
		{"unknown small type", {0x51, 0}, AE_AML_BAD_RESOURCE_TYPE},
		{"unknown large type", {0x8F, 0x01, 0x00, 0}, AE_AML_BAD_RESOURCE_TYPE},
		{"nothing left", {}, AE_AML_NO_RESOURCE_END_TAG},
	};
	for (const auto &c : cases) {
		u32 pos = 0;
		acpi_resource r;
		EXPECT_EQ(acpi_rs_decode(c.tmpl.data(), (u32)c.tmpl.size(), &pos, &r), c.want) << c.what;
		// A failed call must not move on, since there is no length it could be trusted to skip.
		EXPECT_EQ(pos, 0u) << c.what << ": the position stays";
	}
}

// A device whose _CRS is the given buffer, _PRS an integer, and whose _SRS
// stores what it is given into the 32-byte buffer SAVE.
static bytes resource_device(const char *n, const bytes &crs)
{
	// SAVE is filled with 0xEE so that bytes _SRS did not write would stand out. As a buffer keeps
	// its size on a store, 32 bytes are the most it can receive.
	return cat({{0x5B, 0x82}, pkg(cat({nm(n), name("_CRS", buffer(crs)), name("_PRS", ONE), name("SAVE", buffer(bytes(32, 0xEE))),
					  method("_SRS", 1, store(A0, nm("SAVE")))}))});
}

struct walk_log {
	std::vector<u32> types;
	// The default is a count no walk here reaches, so the callback runs to the end tag.
	u32 stop_after = ~0u;
	acpi_status stop_with = AE_CTRL_TERMINATE;
};

static acpi_status log_resource(acpi_resource *r, void *context)
{
	auto *log = (walk_log *)context;
	log->types.push_back(r->type);
	// The entry is added before the comparison, so stop_after = 1 stops on the first resource.
	return log->types.size() == log->stop_after ? log->stop_with : AE_OK;
}

TEST_F(Aml, ResourceWalkCallsBackUntilTheEndOrAStop)
{
	// Three templates that start with the same I/O descriptor: one complete, one whose second
	// descriptor is malformed, one without an end tag.
	const bytes good = {0x47, 0x01, 0x70, 0x00, 0x70, 0x00, 0x01, 0x02, 0x22, 0x00, 0x01, 0x79, 0x00};
	const bytes bad = {0x47, 0x01, 0x70, 0x00, 0x70, 0x00, 0x01, 0x02, 0x21, 0x00, 0x79, 0x00};
	const bytes open = {0x47, 0x01, 0x70, 0x00, 0x70, 0x00, 0x01, 0x02};
	ASSERT_EQ(load(cat({resource_device("GOOD", good), resource_device("BADL", bad), resource_device("OPEN", open),
			    {0x5B, 0x82}, pkg(nm("NONE"))})),
		  AE_OK);
	auto dev = [](const char *p) { return (acpi_handle)aml_node_lookup(&aml_root, p); };
	walk_log all;
	ASSERT_EQ(acpi_walk_resources(dev("\\GOOD"), "_CRS", log_resource, &all), AE_OK);
	// The end tag is passed to the callback too, as the last resource.
	EXPECT_EQ(all.types, (std::vector<u32>{ACPI_RESOURCE_TYPE_IO, ACPI_RESOURCE_TYPE_IRQ, ACPI_RESOURCE_TYPE_END_TAG}));

	walk_log first;
	first.stop_after = 1;
	EXPECT_EQ(acpi_walk_resources(dev("\\GOOD"), "_CRS", log_resource, &first), AE_OK) << "a stop is no failure";
	EXPECT_EQ(first.types.size(), 1u);

	walk_log failing;
	failing.stop_after = 2;
	// AE_CTRL_TERMINATE is a polite stop and becomes AE_OK; another status ends the walk as well
	// but is handed to the caller.
	failing.stop_with = AE_NO_MEMORY;
	EXPECT_EQ(acpi_walk_resources(dev("\\GOOD"), "_CRS", log_resource, &failing), AE_NO_MEMORY);
	EXPECT_EQ(failing.types.size(), 2u);

	walk_log none;
	EXPECT_EQ(acpi_walk_resources(dev("\\BADL"), "_CRS", log_resource, &none), AE_AML_BAD_RESOURCE_LENGTH);
	EXPECT_EQ(acpi_walk_resources(dev("\\OPEN"), "_CRS", log_resource, &none), AE_AML_NO_RESOURCE_END_TAG);
	// The I/O descriptor in front of the bad one is valid, yet it is not reported either: the
	// template is converted as a whole before the first callback.
	EXPECT_TRUE(none.types.empty()) << "a malformed template reaches no callback";
	EXPECT_EQ(acpi_walk_resources(dev("\\GOOD"), "_PRS", log_resource, &none), AE_TYPE) << "_PRS is no buffer";
	EXPECT_EQ(acpi_walk_resources(dev("\\NONE"), "_CRS", log_resource, &none), AE_NOT_FOUND);
	// _SRS takes resources and does not return them, so the walk refuses the name itself.
	EXPECT_EQ(acpi_walk_resources(dev("\\GOOD"), "_SRS", log_resource, &none), AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_walk_resources(dev("\\GOOD"), "_CRS", nullptr, &none), AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_walk_resources(nullptr, "_CRS", log_resource, &none), AE_BAD_PARAMETER);
	EXPECT_TRUE(none.types.empty());
}

TEST_F(Aml, SetCurrentResourcesHandsSrsTheEncodedTemplate)
{
	ASSERT_EQ(load(resource_device("DEVA", {0x79, 0x00})), AE_OK);
	acpi_handle h = aml_node_lookup(&aml_root, "\\DEVA");
	acpi_resource list[3] = {};
	// The list holds decoded records of equal size, not AML bytes; the function has to encode them
	// before _SRS can use them.
	list[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	list[0].data.extended_irq = {ACPI_CONSUMER, 0, 1, 1, 1, {}, {0x14}};
	list[1].type = ACPI_RESOURCE_TYPE_FIXED_IO;
	list[1].data.fixed_io = {0x61, 1};
	list[2].type = ACPI_RESOURCE_TYPE_END_TAG;
	// The list is walked by these lengths, so each record has to carry its own.
	for (auto &r : list)
		r.length = ACPI_RESOURCE_LENGTH;
	acpi_buffer in = {sizeof(list), list};
	ASSERT_EQ(acpi_set_current_resources(h, &in), AE_OK);
	aml_object *saved = nullptr;
	ASSERT_EQ(aml_read_value(aml_node_lookup(&aml_root, "\\DEVA.SAVE"), &saved), AE_OK);
	ASSERT_EQ(saved->type, ACPI_TYPE_BUFFER);
	const bytes want = {0x89, 0x06, 0x00, 0x0D, 0x01, 0x14, 0, 0, 0, 0x4B, 0x61, 0x00, 0x01, 0x79, 0x00};
	// The template is 9 + 4 + 2 = 15 bytes and SAVE has 32, so just the first 15 are compared.
	ASSERT_GE(saved->buffer.len, want.size());
	EXPECT_EQ(bytes(saved->buffer.ptr, saved->buffer.ptr + want.size()), want);
	aml_put(saved);

	// Leaves the last record, the end tag, outside the stated length.
	in.length = sizeof(list) - sizeof(acpi_resource);
	EXPECT_EQ(acpi_set_current_resources(h, &in), AE_BAD_PARAMETER) << "a list without its end tag";
	list[1].length = 4;
	in.length = sizeof(list);
	EXPECT_EQ(acpi_set_current_resources(h, &in), AE_BAD_PARAMETER) << "a record shorter than a record";
	// Puts the length right again, so that the next call fails for the unknown type and not for
	// the length.
	list[1].length = ACPI_RESOURCE_LENGTH;
	list[1].type = 99;
	EXPECT_EQ(acpi_set_current_resources(h, &in), AE_SUPPORT);
	EXPECT_EQ(acpi_set_current_resources(nullptr, &in), AE_BAD_PARAMETER);
}

TEST_F(Aml, DerivedPciIdFollowsBridgesDownToTheDevice)
{
	// _ADR has the device in its high half and the function in its low half: 0x00030001 is device
	// 3, function 1.
	auto device = [](const char *n, u32 adr, const bytes &body) {
		return cat({{0x5B, 0x82}, pkg(cat({nm(n), name("_ADR", d32(adr)), body}))});
	};
	ASSERT_EQ(load(device("PCI0", 0, device("BR1_", 0x001E0000, device("DEVA", 0x00030001, name("REGN", ZERO))))),
		  AE_OK);
	acpi_handle root = aml_node_lookup(&aml_root, "\\PCI0");
	// The search starts from a plain name below the device, as a region would, so it first has to
	// climb to the device that holds it.
	acpi_handle regn = aml_node_lookup(&aml_root, "\\PCI0.BR1_.DEVA.REGN");
	auto key = [](u32 bus, u32 dev, u32 fn, u32 reg) { return bus << 16 | dev << 11 | fn << 8 | reg; };

	acpi_pci_id plain = {0, 0, 0, 0};
	acpi_pci_id *p = &plain;
	acpi_os_derive_pci_id(root, regn, &p);
	// The configuration space is still empty, so BR1_ has header type 0 and does not count as a
	// bridge, although the namespace puts a device below it.
	EXPECT_EQ(plain.bus, 0) << "without a bridge header the bus stays";
	EXPECT_EQ(plain.device, 3);
	EXPECT_EQ(plain.function, 1);

	// The top bit just says that the device has several functions. It has to be masked off, or
	// 0x81 would not be recognised as header type 1.
	pci[key(0, 0x1E, 0, 0x0E)] = 0x81;	/* multi-function PCI-to-PCI bridge */
	pci[key(0, 0x1E, 0, 0x18)] = 0;
	// Register 0x19 is the bridge's secondary bus, the one on its far side.
	pci[key(0, 0x1E, 0, 0x19)] = 5;
	acpi_pci_id below = {0, 0, 0, 0};
	p = &below;
	acpi_os_derive_pci_id(root, regn, &p);
	EXPECT_EQ(below.bus, 5) << "a device below a bridge is on its secondary bus";
	EXPECT_EQ(below.device, 3);
	EXPECT_EQ(below.function, 1);

	pci[key(0, 0x1E, 0, 0x0E)] = 0x02;	/* CardBus bridge */
	pci[key(0, 0x1E, 0, 0x19)] = 7;
	// p still points at below, so clearing the struct is enough to start again from bus 0.
	below = {0, 0, 0, 0};
	acpi_os_derive_pci_id(root, regn, &p);
	EXPECT_EQ(below.bus, 7);
}

// ---- tables AML loads: Load, LoadTable, Unload ----

extern "C" {
int acpi_rsdt_forced;
// Set by AmlTableLoad::firmware() to the address of the RSDP it wrote.
static u64 root_pointer;
u64 acpi_os_get_root_pointer(void) { return root_pointer; }
void *acpi_os_map_memory(u64 phys, unsigned long size)
{
	// A mapping is just a pointer into the simulated memory, so nothing has to be undone on
	// unmapping, and writes to memory[] show through it. A range past the end gives null.
	return phys + size <= memory.size() ? memory.data() + phys : nullptr;
}
void acpi_os_unmap_memory(void *, unsigned long) {}
}

// A definition block with its header and checksum.
static bytes table(const char *sig, const char *oem_id, const char *oem_table_id, const bytes &body)
{
	// The 36 bytes of the header: length at 4, revision at 8, checksum at 9, OEM id at 10 and OEM
	// table id at 16.
	bytes t(36, 0);
	memcpy(&t[0], sig, 4);
	u32 len = (u32)(36 + body.size());
	memcpy(&t[4], &len, 4);
	// Revision 2, so integers in the table are 64 bits wide.
	t[8] = 2;
	// The ids are padded with zeros from the cleared header and need no NUL when they fill their 6
	// or 8 bytes.
	memcpy(&t[10], oem_id, strnlen(oem_id, 6));
	memcpy(&t[16], oem_table_id, strnlen(oem_table_id, 8));
	t.insert(t.end(), body.begin(), body.end());
	u8 sum = 0;
	for (u8 b : t)
		sum = (u8)(sum + b);
	// The sum was taken with the checksum byte at 0, so storing its negative makes all bytes add
	// up to 0 modulo 256: a sum of 0x34 gives 0xCC.
	t[9] = (u8)-sum;
	return t;
}

// Places in the simulated memory. The listed tables start at 0x4100 and have to end before
// REGION_AT, where a test puts the table that AML loads through a region.
static const u64 RSDP_AT = 0x4000, RSDT_AT = 0x4040, REGION_AT = 0x5000;

// Adds a table manager with simulated firmware tables. A test first calls firmware(), which writes
// them and initialises the manager, and then loads AML that uses Load, LoadTable or Unload; each
// load and unload reaches on_table() and is noted in events.
class AmlTableLoad : public Aml {
protected:
	void SetUp() override
	{
		Aml::SetUp();
		acpi_gbl_permanent_mmap = 1;
		events.clear();
		ASSERT_EQ(acpi_install_table_handler(on_table, this), AE_OK);
	}
	void TearDown() override
	{
		// The handler was given this fixture as its context, so it has to go before the fixture
		// does, and before the base class resets the namespace.
		EXPECT_EQ(acpi_remove_table_handler(on_table), AE_OK);
		Aml::TearDown();
	}
	// A firmware image whose root table lists these tables (at 0x4100 on).
	void firmware(const std::vector<bytes> &listed)
	{
		std::fill(memory.begin() + RSDP_AT, memory.begin() + REGION_AT, 0);
		bytes rsdt = table("RSDT", "VORIX", "ROOT", {});
		u64 at = 0x4100;
		for (auto &t : listed) {
			memcpy(&memory[at], t.data(), t.size());
			// Root table entries are 32-bit physical addresses, low byte first.
			for (int i = 0; i < 4; i++)
				rsdt.push_back((u8)(at >> (8 * i)));
			// Rounds up to a multiple of 16: after a table of 60 bytes the next one starts 64
			// bytes further.
			at += (t.size() + 15) & ~15ul;
		}
		u32 len = (u32)rsdt.size();
		memcpy(&rsdt[4], &len, 4);
		// table() computed length and checksum for an empty body, so both are out of date once
		// entries are appended. The old checksum has to be cleared before summing, or it would be
		// counted in.
		rsdt[9] = 0;
		u8 sum = 0;
		for (u8 b : rsdt)
			sum = (u8)(sum + b);
		rsdt[9] = (u8)-sum;
		memcpy(&memory[RSDT_AT], rsdt.data(), rsdt.size());
		u8 rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ', 0, 'V', 'O', 'R', 'I', 'X', ' ', 0};
		// Copies the low four bytes of the 64-bit constant, which is the whole address on a
		// little-endian host.
		memcpy(&rsdp[16], &RSDT_AT, 4);
		sum = 0;
		for (u8 b : rsdp)
			sum = (u8)(sum + b);
		rsdp[8] = (u8)-sum;
		memcpy(&memory[RSDP_AT], rsdp, sizeof(rsdp));
		root_pointer = RSDP_AT;
		// Static, so that the array outlives this function: the table manager works with it after
		// the call.
		static acpi_table_desc initial[8];
		ASSERT_EQ(acpi_initialize_tables(initial, 8, 1), AE_OK);
	}
	static acpi_status on_table(u32 event, void *t, void *context)
	{
		auto *self = (AmlTableLoad *)context;
		// Gives texts like "0 OEM1" for a load and "1 OEM1" for an unload; the signature has no
		// NUL, hence the explicit length of 4.
		self->events.push_back(std::to_string(event) + " " + std::string((const char *)t, 4));
		return AE_OK;
	}
	acpi_status status_of(const char *path)
	{
		// Unlike run(), it expects no particular status and drops the result, for calls that are
		// meant to fail.
		aml_object *r = nullptr;
		acpi_status st = call(path, {}, &r);
		aml_put(r);
		return st;
	}
	bool exists(const char *path) { return aml_node_lookup(&aml_root, path) != nullptr; }
	std::vector<std::string> events;
};

static bytes device(const char *n, const bytes &body) { return cat({{0x5B, 0x82}, pkg(cat({nm(n), body}))}); }
// The operands after the three ids are the path to load under, a path to a parameter and the data
// that is stored there after the load.
static bytes load_table(const char *sig, const char *oem, const char *tid, const char *root, const char *param,
			const bytes &data)
{
	return cat({{0x5B, 0x1F}, str(sig), str(oem), str(tid), str(root), str(param), data});
}
static bytes load_op(const char *src, const char *handle) { return cat({{0x5B, 0x20}, nm(src), nm(handle)}); }
static bytes unload_op(const char *handle) { return cat({{0x5B, 0x2A}, nm(handle)}); }
static bytes object_type(const char *n) { return cat({{0x8E}, nm(n)}); }

// What the loaded table declares: a name relative to where it is loaded,
// a method using it, and a name at the namespace root.
static bytes dynamic_body()
{
	// The three names land in different places when the table is loaded under a device: TVAL and
	// TMTH below it, TGLB at the root. Unload thus cannot just delete one subtree.
	return cat({name("TVAL", b8(0x2A)), method("TMTH", 0, ret(nm("TVAL"))), {0x08, 0x5C}, nm("TGLB"), ONE});
}

TEST_F(AmlTableLoad, LoadTableParsesUnderItsRootAndUnloadTakesOutWhatTheTableOwns)
{
	firmware({table("OEM1", "VORIX", "DYNTBL", dynamic_body())});
	// HNDL starts as an integer and holds the table handle after LDTB. It sits in the outer table,
	// so it is still there once the loaded table is gone.
	ASSERT_EQ(load(cat({device("DEV0", name("PRM0", ZERO)), name("HNDL", ZERO),
			    method("LDTB", 0,
				   cat({store(load_table("OEM1", "VORIX", "DYNTBL", "\\DEV0", "PRM0", b8(0x55)), nm("HNDL")),
					ret(object_type("HNDL"))})),
			    method("ULDT", 0, unload_op("HNDL"))})),
		  AE_OK);

	EXPECT_EQ(run("\\LDTB"), (u64)ACPI_TYPE_DDB_HANDLE);
	EXPECT_EQ(run("\\DEV0.TVAL"), 0x2Au) << "relative names land under the root path";
	EXPECT_EQ(run("\\DEV0.TMTH"), 0x2Au);
	EXPECT_EQ(run("\\TGLB"), 1u);
	EXPECT_EQ(run("\\DEV0.PRM0"), 0x55u) << "a relative parameter path starts at the root path";
	EXPECT_EQ(events, std::vector<std::string>{"0 OEM1"});
	// The status comes from the call itself; the failed attempt adds no event, as the list checked
	// further down shows.
	EXPECT_EQ(status_of("\\LDTB"), AE_ALREADY_EXISTS) << "a loaded table is not loaded twice";

	EXPECT_EQ(status_of("\\ULDT"), AE_OK);
	EXPECT_FALSE(exists("\\DEV0.TVAL"));
	EXPECT_FALSE(exists("\\DEV0.TMTH"));
	EXPECT_FALSE(exists("\\TGLB"));
	EXPECT_TRUE(exists("\\DEV0.PRM0")) << "objects of other tables stay";
	EXPECT_EQ(events, (std::vector<std::string>{"0 OEM1", "1 OEM1"}));
	// HNDL still holds the object, but the table it named is gone, so a second Unload has to fail
	// instead of taking out something else.
	EXPECT_EQ(status_of("\\ULDT"), AE_NOT_EXIST) << "the handle died with the unload";

	EXPECT_EQ(run("\\LDTB"), (u64)ACPI_TYPE_DDB_HANDLE) << "an unloaded table loads again";
	EXPECT_EQ(run("\\DEV0.TMTH"), 0x2Au);
}

// A device record still names a node of the unloaded table: its holder is
// told, the node stays readable until the holder lets go, then it is freed.
static std::vector<std::pair<acpi_handle, void *>> unloaded;
static void on_unload(acpi_handle h, void *data) { unloaded.push_back({h, data}); }

TEST_F(AmlTableLoad, UnloadKeepsADevicesNodeUntilItsHolderDetaches)
{
	// DYN0 contains SUB0, so the unload has a parent and a child to take out, each with a holder
	// of its own.
	firmware({table("OEM1", "VORIX", "DYNTBL", cat({device("DYN0", device("SUB0", name("_ADR", ONE))), dynamic_body()}))});
	ASSERT_EQ(load(cat({device("DEV0", name("PRM0", ZERO)), name("HNDL", ZERO),
			    method("LDTB", 0, store(load_table("OEM1", "VORIX", "DYNTBL", "\\DEV0", "", ZERO), nm("HNDL"))),
			    method("ULDT", 0, unload_op("HNDL"))})),
		  AE_OK);
	ASSERT_EQ(status_of("\\LDTB"), AE_OK);
	acpi_handle dyn = nullptr, sub = nullptr;
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV0.DYN0", &dyn), AE_OK);
	ASSERT_EQ(acpi_get_handle(nullptr, "\\DEV0.DYN0.SUB0", &sub), AE_OK);
	// Just their addresses matter: they mark whose data came back.
	static int dyn_rec, sub_rec;
	ASSERT_EQ(acpi_attach_data(dyn, on_unload, &dyn_rec), AE_OK);
	ASSERT_EQ(acpi_attach_data(sub, on_unload, &sub_rec), AE_OK);
	unloaded.clear();

	EXPECT_EQ(status_of("\\ULDT"), AE_OK);
	EXPECT_FALSE(exists("\\DEV0.DYN0"));
	// This order lets a holder deal with the child while the record of its parent still exists.
	EXPECT_EQ(unloaded, (std::vector<std::pair<acpi_handle, void *>>{{sub, &sub_rec}, {dyn, &dyn_rec}}))
		<< "the holders hear of it, a child before its parent";
	void *data = nullptr;
	EXPECT_EQ(acpi_get_data(sub, on_unload, &data), AE_OK) << "the node outlives the unload";
	EXPECT_EQ(data, &sub_rec);
	acpi_handle parent;
	// The handle is valid, but the node has been unlinked, so it has no parent to report.
	EXPECT_EQ(acpi_get_parent(dyn, &parent), AE_NULL_ENTRY) << "a kept node is out of the namespace";
	acpi_handle ps3;
	// Its children are gone: nobody held _ADR, so it was removed with the table.
	EXPECT_EQ(acpi_get_handle(sub, "_ADR", &ps3), AE_NOT_FOUND);
	EXPECT_EQ(acpi_detach_data(sub, on_unload), AE_OK);
	// With the last holder gone the nodes can be freed. Loading the table again then makes new
	// ones under the same names.
	EXPECT_EQ(acpi_detach_data(dyn, on_unload), AE_OK);

	EXPECT_EQ(status_of("\\LDTB"), AE_OK) << "the table loads again";
	EXPECT_TRUE(exists("\\DEV0.DYN0.SUB0"));
}

TEST_F(AmlTableLoad, LoadTableMissesAndBadPathsLoadNothing)
{
	firmware({table("OEM1", "VORIX", "DYNTBL", dynamic_body())});
	// BADR and BADP each have one path that does not exist. Both are refused before the table is
	// parsed, as the missing \TGLB shows below. LONG has a table id of more than 8 characters.
	ASSERT_EQ(load(cat({name("HNDL", ZERO),
			    method("MISS", 0, ret(load_table("OEM1", "VORIX", "OTHER", "", "", ZERO))),
			    method("BADR", 0, ret(load_table("OEM1", "VORIX", "DYNTBL", "\\NONE", "", ZERO))),
			    method("BADP", 0, ret(load_table("OEM1", "VORIX", "DYNTBL", "", "\\NONE", ZERO))),
			    method("LONG", 0, ret(load_table("OEM1", "VORIX", "DYNTBL_TOOLONG", "", "", ZERO))),
			    method("ULDT", 0, unload_op("HNDL"))})),
		  AE_OK);
	aml_object *r = nullptr;
	ASSERT_EQ(call("\\MISS", {}, &r), AE_OK) << "an absent table is no error";
	// LoadTable answers a miss with the integer 0, which AML can test for, so the type has to be
	// checked as well as the value.
	ASSERT_TRUE(r);
	EXPECT_EQ(r->type, ACPI_TYPE_INTEGER);
	EXPECT_EQ(r->integer, 0u);
	aml_put(r);
	EXPECT_EQ(status_of("\\BADR"), AE_NOT_FOUND);
	EXPECT_EQ(status_of("\\BADP"), AE_NOT_FOUND);
	EXPECT_EQ(status_of("\\LONG"), AE_AML_STRING_LIMIT);
	EXPECT_FALSE(exists("\\TGLB"));
	EXPECT_TRUE(events.empty());
	// No load stored anything into HNDL, so it is still the integer it was declared as.
	EXPECT_EQ(status_of("\\ULDT"), AE_AML_OPERAND_TYPE) << "an integer is no table handle";
}

struct load_case {
	const char *what;
	bytes image;		/* the bytes at the region, or in the buffer */
	// Not used by a case that loads from a buffer, and 0 there.
	u32 region_len;
	bool from_buffer;
	acpi_status want;
};

TEST_F(AmlTableLoad, LoadTakesARegionOrABufferAndRefusesWhatIsNoDefinitionBlock)
{
	bytes good = table("SSDT", "VORIX", "REGION", dynamic_body());
	// A copy whose header states 20 bytes, less than the 36 the header itself takes.
	bytes short_header = good;
	u32 len = 20;
	memcpy(&short_header[4], &len, 4);
	// The two cases with a table that is too long lack one byte each: the region is declared a
	// byte short, the buffer really is.
	const load_case cases[] = {
		{"a table in a region", good, 0x100, false, AE_OK},
		{"a table in a buffer", good, 0, true, AE_OK},
		{"a table longer than its region", good, (u32)good.size() - 1, false, AE_AML_REGION_LIMIT},
		{"a table longer than its buffer", bytes(good.begin(), good.end() - 1), 0, true, AE_AML_BUFFER_LIMIT},
		{"a length below the header", short_header, 0x100, false, AE_BAD_HEADER},
		{"a second DSDT", table("DSDT", "VORIX", "REGION", dynamic_body()), 0x100, false, AE_BAD_SIGNATURE},
		{"a data table", table("FACP", "VORIX", "REGION", {}), 0x100, true, AE_BAD_SIGNATURE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Resets the namespace directly. SetUp() would install the table handler a second time.
		aml_namespace_reset();
		events.clear();
		// Starts the table manager afresh with an empty root table, so that the table of the
		// previous case does not count as loaded.
		firmware({});
		std::fill(memory.begin() + REGION_AT, memory.begin() + REGION_AT + 0x100, 0);
		memcpy(&memory[REGION_AT], c.image.data(), c.image.size());
		// TBLR and TBUF are both declared in each case, and the method picks one. A region length
		// of 0 is replaced by 1, so that the declaration itself does not fail in the buffer cases.
		ASSERT_EQ(load(cat({region("TBLR", 0, d32((u32)REGION_AT), d32(c.region_len ? c.region_len : 1)),
				    name("TBUF", buffer(c.image)), name("HNDL", ZERO),
				    method("LDIT", 0, cat({load_op(c.from_buffer ? "TBUF" : "TBLR", "HNDL"),
							  ret(object_type("HNDL"))})),
				    method("ULDT", 0, unload_op("HNDL"))})),
			  AE_OK);
		aml_object *r = nullptr;
		EXPECT_EQ(call("\\LDIT", {}, &r), c.want);
		if (c.want == AE_OK) {
			EXPECT_EQ(as_int(r), (u64)ACPI_TYPE_DDB_HANDLE);
			EXPECT_EQ(run("\\TGLB"), 1u);
			EXPECT_EQ(run("\\TVAL"), 0x2Au) << "Load parses at the namespace root";
			EXPECT_EQ(events, std::vector<std::string>{"0 SSDT"});
			// The same bytes are refused while the first copy is loaded, and accepted again after
			// the unload below.
			EXPECT_EQ(status_of("\\LDIT"), AE_ALREADY_EXISTS);
			EXPECT_EQ(status_of("\\ULDT"), AE_OK);
			EXPECT_FALSE(exists("\\TVAL"));
			EXPECT_EQ(run("\\LDIT"), (u64)ACPI_TYPE_DDB_HANDLE) << "the same table reloads into its slot";
		} else {
			EXPECT_TRUE(events.empty());
			EXPECT_FALSE(exists("\\TGLB"));
		}
		aml_put(r);
	}
}
