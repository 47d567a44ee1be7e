// The exception table (sorting, bisection, trimming, the two fix-up
// forms) and the assertion table (record lookup and the reports).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "host_support.h"
#include "vorix/bug.h"
#include "vorix/extable.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/panic.h"

// The kernel's own table: built out of order, as the linker leaves it.
__attribute__((section("__ex_table"), used)) ex_table_record kernel_extable[] = {
	{0xffffffff81000300UL, 0xffffffff81900300UL},
	{0xffffffff81000100UL, 0xffffffff81900100UL},
	{0xffffffff81000500UL, 3},
	{0xffffffff81000200UL, 0xffffffff81900200UL},
	{0xffffffff81000400UL, 0xffffffff81900400UL},
};

static thread_info test_ti;
static std::vector<unsigned long> shown_regs;
static std::vector<unsigned> taints;

// The image's text then its start-up text, 16 bytes each, in this order.
__asm__(".pushsection .data\n\t.balign 16\n\t.globl _text, _etext, _sinittext, _einittext\n"
	"_text: .skip 16\n_etext: .skip 16\n_sinittext: .skip 16\n_einittext: .skip 16\n\t.popsection");

extern "C" {
extern char _text[], _etext[], _sinittext[], _einittext[];
thread_info *current_thread_info(void) { return &test_ti; }
void show_regs(regs_frame *regs) { shown_regs.push_back(regs->ip); }
void add_taint(unsigned flag) { taints.push_back(flag); }
// The assertion sites below are test data, never executed: readable UD2
// bytes are the whole check.
int is_valid_bugaddr(unsigned long addr)
{
	const unsigned char *p = (const unsigned char *)addr;
	return p[0] == 0x0f && p[1] == 0x0b;
}
}

static std::vector<unsigned long> insns(const ex_table_record *t, size_t n)
{
	std::vector<unsigned long> v;
	for (size_t i = 0; i < n; i++)
		v.push_back(t[i].fault_insn);
	return v;
}

TEST(ExceptionTable, SortThenBisectFindsEveryEntryAndNothingElse)
{
	ex_table_record t[] = {{50, 1000}, {10, 1001}, {40, 1002}, {20, 1003}, {30, 1004}, {10, 1005}};
	sort_extable(t, t + 6);
	EXPECT_EQ(insns(t, 6), (std::vector<unsigned long>{10, 10, 20, 30, 40, 50}));

	// Small values stand for kernel addresses with the upper half lost;
	// the search puts it back, so build the table that way.
	for (auto &e : t)
		e.fault_insn |= 0xffffffffUL << 32;
	for (unsigned long want : {10UL, 20UL, 30UL, 40UL, 50UL}) {
		const ex_table_record *e = search_extable(t, t + 5, want | (0xffffffffUL << 32));
		ASSERT_NE(e, nullptr) << want;
		EXPECT_EQ(e->fault_insn & 0xffffffffUL, want);
		EXPECT_EQ(search_extable(t, t + 5, want), e) << "upper half cleared";
	}
	for (unsigned long miss : {0UL, 15UL, 35UL, 55UL, ~0UL})
		EXPECT_EQ(search_extable(t, t + 5, miss | (0xffffffffUL << 32)), nullptr) << miss;

	// One entry: the first and last bound coincide.
	EXPECT_EQ(search_extable(t, t, t[0].fault_insn), &t[0]);
	EXPECT_EQ(search_extable(t + 1, t, t[0].fault_insn), nullptr) << "empty range";
}

TEST(ExceptionTable, KernelTableIsSortedAndApplied)
{
	sort_main_extable();
	EXPECT_EQ(insns(kernel_extable, 5),
		  (std::vector<unsigned long>{0xffffffff81000100UL, 0xffffffff81000200UL,
					      0xffffffff81000300UL, 0xffffffff81000400UL,
					      0xffffffff81000500UL}));

	struct Case {
		unsigned long ip;
		int fixed;
		unsigned long ip_after;
		int uaccess_err;
	} cases[] = {
		{0xffffffff81000200UL, 1, 0xffffffff81900200UL, 0},	// resume address
		{0xffffffff81000500UL, 1, 0xffffffff81000503UL, -14},	// skip 3 bytes
		{0xffffffff81000250UL, 0, 0xffffffff81000250UL, 0},	// no entry
	};
	for (const Case &c : cases) {
		regs_frame regs = {};
		regs.ip = c.ip;
		test_ti.uaccess_err = 0;
		EXPECT_EQ(fixup_exception(&regs), c.fixed) << std::hex << c.ip;
		EXPECT_EQ(regs.ip, c.ip_after) << std::hex << c.ip;
		EXPECT_EQ(test_ti.uaccess_err, c.uaccess_err) << std::hex << c.ip;
	}
}

TEST(TextAddress, CoreBoundsAndStartUpTextByUse)
{
	const unsigned long text = (unsigned long)_text, etext = (unsigned long)_etext;
	const unsigned long init = (unsigned long)_sinittext, einit = (unsigned long)_einittext;
	ASSERT_EQ(etext, text + 16);
	ASSERT_EQ(init, etext + 16);
	struct Case {
		unsigned long addr;
		int booting;
		int core, text_addr, any_text_addr;
	} cases[] = {
		{text - 1, 0, 0, 0, 0},
		{text, 0, 1, 1, 1},
		{etext, 0, 1, 1, 1},		// the end is inclusive
		{etext + 1, 0, 0, 0, 0},
		{init, 1, 1, 1, 1},		// start-up text while booting
		{einit - 1, 1, 1, 1, 1},
		{init, 0, 0, 0, 1},		// after start-up: only for saved traces
		{einit - 1, 0, 0, 0, 1},
		{einit, 0, 0, 0, 0},
		{einit, 1, 0, 0, 0},
	};
	const int saved = system_state;
	for (const Case &c : cases) {
		system_state = c.booting ? SYSTEM_BOOTING : SYSTEM_RUNNING;
		EXPECT_EQ(core_kernel_text(c.addr), c.core) << std::hex << c.addr << " booting " << c.booting;
		EXPECT_EQ(kernel_text_address(c.addr), c.text_addr) << std::hex << c.addr << " booting " << c.booting;
		EXPECT_EQ(__kernel_text_address(c.addr), c.any_text_addr) << std::hex << c.addr << " booting " << c.booting;
		EXPECT_EQ(func_ptr_is_kernel_text((void *)c.addr), c.text_addr) << std::hex << c.addr << " booting " << c.booting;
	}
	system_state = saved;
}

TEST(ExceptionTable, TrimDropsStartUpRunsAtTheEndsOnly)
{
	const unsigned long init = 0x5000, size = 0x100;
	struct Case {
		std::vector<unsigned long> table;
		std::vector<unsigned long> kept;
	} cases[] = {
		{{0x5000, 0x5010, 0x50ff}, {}},
		{{0x5000, 0x6000, 0x7000}, {0x6000, 0x7000}},
		{{0x1000, 0x2000, 0x5080}, {0x1000, 0x2000}},
		{{0x5000, 0x1000, 0x5050, 0x2000, 0x50f0}, {0x1000, 0x5050, 0x2000}},
		{{0x4fff, 0x5100}, {0x4fff, 0x5100}},	// just outside both ends
		{{}, {}},
	};
	for (const Case &c : cases) {
		std::vector<ex_table_record> t;
		for (unsigned long a : c.table)
			t.push_back({a, 0x9000});
		const ex_table_record *p = t.data();
		unsigned int n = (unsigned)t.size();
		trim_extable_init_entries(&p, &n, init, size);
		EXPECT_EQ(insns(p, n), c.kept);
	}
}

// Assertion sites and records, laid out as the BUG() macro lays them out.
asm(".pushsection .rodata\n"
    "ud2_fatal: .byte 0x0f, 0x0b\n"
    "ud2_warn: .byte 0x0f, 0x0b\n"
    "ud2_norecord: .byte 0x0f, 0x0b\n"
    "ud2_module: .byte 0x0f, 0x0b\n"
    "not_ud2: .byte 0x90, 0x90\n"
    "bug_file_text: .asciz \"mm/slab.c\"\n"
    ".popsection\n"
    ".pushsection __bug_table, \"aw\"\n"
    ".balign 4\n"
    "rec_fatal: .long ud2_fatal - rec_fatal\n"
    " .long bug_file_text - rec_fatal\n"
    " .word 278, 0\n"
    "rec_warn: .long ud2_warn - rec_warn\n"
    " .long bug_file_text - rec_warn\n"
    " .word 278, 1\n"
    ".popsection\n"
    ".pushsection .data\n"
    ".balign 4\n"
    ".globl module_records\n"
    "module_records: .long ud2_module - module_records\n"
    " .long bug_file_text - module_records\n"
    " .word 12, 0\n"
    ".popsection\n");

extern "C" const char ud2_fatal[], ud2_warn[], ud2_norecord[], ud2_module[], not_ud2[];
extern "C" const bug_table_record module_records[];

TEST(BugTable, ReportsTable)
{
	struct Case {
		const char *site;
		bug_trap_type type;
		std::string log;
		bool regs_shown;
	} cases[] = {
		{ud2_fatal, BUG_TRAP_TYPE_BUG,
		 "<0>------------[ cut here ]------------\n<2>kernel BUG at mm/slab.c:278!\n", false},
		{ud2_warn, BUG_TRAP_TYPE_WARN,
		 "<0>------------[ cut here ]------------\n<3>Badness at mm/slab.c:278\n", true},
		{ud2_norecord, BUG_TRAP_TYPE_BUG, "", false},
		{not_ud2, BUG_TRAP_TYPE_NONE, "", false},
	};
	char norecord_text[128];
	snprintf(norecord_text, sizeof(norecord_text),
		 "<0>------------[ cut here ]------------\n"
		 "<2>Kernel BUG at %016lx [verbose debug info unavailable]\n",
		 (unsigned long)ud2_norecord);
	cases[2].log = norecord_text;

	for (const Case &c : cases) {
		regs_frame regs = {};
		regs.ip = (unsigned long)c.site;
		shown_regs.clear();
		taints.clear();
		host_log_take();
		EXPECT_EQ(report_bug((unsigned long)c.site, &regs), c.type);
		EXPECT_EQ(host_log_take(), c.log);
		EXPECT_EQ(!shown_regs.empty(), c.regs_shown);
		EXPECT_EQ(taints, c.regs_shown ? std::vector<unsigned>{TAINT_WARN} : std::vector<unsigned>{});
	}
}

TEST(BugTable, KernelRecordsFirstThenModulesNewestFirst)
{
	EXPECT_EQ(find_bug((unsigned long)ud2_module), nullptr);

	module_bug_table older = {{}, module_records, 1};
	list_add(&older.bug_list, &module_bug_list);
	EXPECT_EQ(find_bug((unsigned long)ud2_module), &module_records[0]);
	EXPECT_EQ(bug_file(find_bug((unsigned long)ud2_module)), std::string("mm/slab.c"));
	EXPECT_EQ(find_bug((unsigned long)ud2_module)->line, 12);

	// The kernel's record wins even when a module lists the same site.
	EXPECT_EQ(find_bug((unsigned long)ud2_fatal)->line, 278);
	list_del(&older.bug_list);
	EXPECT_EQ(find_bug((unsigned long)ud2_module), nullptr);
}

// The loader's registration: the "__bug_table" section found by name, its
// size in whole records, the module linked even without one, and gone
// once cleaned up.
TEST(BugTable, ModuleRegistrationFollowsTheSection)
{
	static const char names[] = "\0.text\0__bug_table\0.shstrtab";
	struct Case {
		bool with_table;
		unsigned long size;
		unsigned int want;
	} cases[] = {{true, sizeof(bug_table_record), 1}, {true, sizeof(bug_table_record) + 5, 1}, {false, 0, 0}};
	for (const Case &c : cases) {
		Elf64_Shdr sh[4] = {};
		sh[1].sh_name = 1;
		sh[2].sh_name = c.with_table ? 7 : 1;
		sh[2].sh_addr = (unsigned long)module_records;
		sh[2].sh_size = c.size;
		sh[3].sh_name = 19;
		sh[3].sh_addr = (unsigned long)names;
		Elf64_Ehdr eh = {};
		eh.e_shnum = 4;
		eh.e_shstrndx = 3;
		static module mod;
		mod.bug.num_bugs = 99;
		ASSERT_EQ(module_bug_finalize(&eh, sh, &mod), 0);
		EXPECT_EQ(mod.bug.num_bugs, c.want);
		EXPECT_EQ(module_bug_list.next, &mod.bug.bug_list);
		EXPECT_EQ(find_bug((unsigned long)ud2_module), c.want ? &module_records[0] : nullptr);
		module_bug_cleanup(&mod);
		EXPECT_EQ(find_bug((unsigned long)ud2_module), nullptr);
		EXPECT_TRUE(list_empty(&module_bug_list));
	}
}
