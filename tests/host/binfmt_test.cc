// ELF validation over malformed headers and segment tables (each is
// refused with its errno, never a crash), a real static program, and the
// "#!" line parser, and the registration, matching and status text of
// the miscellaneous formats' rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs/exec/binfmt_elf.h"
#include "fs/exec/binfmt_misc.h"
#include "fs/exec/binfmt_script.h"
#include "vorix/binfmts.h"
#include "vorix/errno.h"

namespace {

// Builds a header that elf_check_header accepts as it stands, so a test can spoil one field and
// know which one caused the refusal. Fields not set here stay zero.
Elf64_Ehdr good_header()
{
	Elf64_Ehdr eh{};
	memcpy(eh.e_ident, ELFMAG, SELFMAG);
	// In e_ident, byte 4 is the class (2 means 64-bit) and byte 5 the data encoding (1 means
	// little-endian).
	eh.e_ident[4] = 2;
	eh.e_ident[5] = 1;
	eh.e_type = ET_EXEC;
	eh.e_machine = EM_X86_64;
	eh.e_phentsize = sizeof(Elf64_Phdr);
	eh.e_phnum = 2;
	// 64 is the size of Elf64_Ehdr, so the program headers would follow the file header directly.
	eh.e_phoff = 64;
	eh.e_entry = 0x401000;
	return eh;
}

TEST(ElfHeader, MalformedHeadersAreNotExecutable)
{
	// The count limit comes from the size of the table in bytes: a program header takes 56 bytes,
	// so 1170 of them need 65520 and fit in 64 KiB, while 1171 need 65576 and do not.
	const struct {
		const char *what;
		void (*spoil)(Elf64_Ehdr &);
		int want;
	} table[] = {
		{ "valid", [](Elf64_Ehdr &) {}, 0 },
		{ "position-independent", [](Elf64_Ehdr &e) { e.e_type = ET_DYN; }, 0 },
		{ "bad magic", [](Elf64_Ehdr &e) { e.e_ident[1] = 'e'; }, -ENOEXEC },
		{ "relocatable object", [](Elf64_Ehdr &e) { e.e_type = 1; }, -ENOEXEC },
		{ "core file", [](Elf64_Ehdr &e) { e.e_type = 4; }, -ENOEXEC },
		{ "i386 machine", [](Elf64_Ehdr &e) { e.e_machine = EM_386; }, -ENOEXEC },
		{ "arm64 machine", [](Elf64_Ehdr &e) { e.e_machine = 183; }, -ENOEXEC },
		{ "32-bit program headers", [](Elf64_Ehdr &e) { e.e_phentsize = 32; }, -ENOEXEC },
		{ "no program headers", [](Elf64_Ehdr &e) { e.e_phnum = 0; }, -ENOEXEC },
		{ "1170 program headers", [](Elf64_Ehdr &e) { e.e_phnum = 1170; }, 0 },
		{ "1171 program headers", [](Elf64_Ehdr &e) { e.e_phnum = 1171; }, -ENOEXEC },
		{ "65535 program headers", [](Elf64_Ehdr &e) { e.e_phnum = 0xffff; }, -ENOEXEC },
	};
	for (auto &row : table) {
		// Every row starts from a fresh header, so the damage done by one row cannot leak into the
		// next.
		Elf64_Ehdr eh = good_header();
		row.spoil(eh);
		EXPECT_EQ(elf_check_header(&eh), row.want) << row.what;
	}
	// An interpreter's header table must also fit in one page.
	Elf64_Ehdr eh = good_header();
	// 4096 / 56 rounds down to 73 headers (4088 bytes); the increment below makes it 74 (4144
	// bytes), the first count that no longer fits.
	eh.e_phnum = 4096 / sizeof(Elf64_Phdr);
	EXPECT_EQ(elf_check_interp_header(&eh), 0);
	eh.e_phnum++;
	EXPECT_EQ(elf_check_interp_header(&eh), -ENOEXEC);
}

// Makes a loadable segment from file range and memory range. No value is checked, so the rows can
// pass contradictory sizes and addresses that wrap.
Elf64_Phdr load(u64 off, u64 vaddr, u64 filesz, u64 memsz, u32 flags = PF_R)
{
	Elf64_Phdr p{};
	p.p_type = PT_LOAD;
	p.p_flags = flags;
	p.p_offset = off;
	p.p_vaddr = vaddr;
	p.p_filesz = filesz;
	p.p_memsz = memsz;
	p.p_align = 4096;
	return p;
}
// Makes a header for which only type, file size and flags matter; offset and address stay zero.
Elf64_Phdr typed(u32 type, u64 filesz, u32 flags = 0)
{
	Elf64_Phdr p{};
	p.p_type = type;
	p.p_filesz = filesz;
	p.p_flags = flags;
	return p;
}

TEST(ElfSegments, MalformedTablesAreRefusedBeforeMapping)
{
	const u64 TS = ELF64_TASK_SIZE;
	// Segments are compared by byte range, not by page: text ending at 0x401234 may be followed by
	// data starting at that address, although both lie in one page. The range is the memory size,
	// not the file size: 0x100 file bytes with 0x10000 in memory reach 0x410000, so a segment at
	// 0x402000 collides.
	const struct {
		const char *what;
		// The wrapping row puts the offset at 0xfffffffffffff000, where adding 0x2000 bytes gives
		// 0x1000, so a plain comparison of the end would look harmless. The huge file size stays
		// below its memory size, so the file-against-memory comparison alone would not catch it.
		std::vector<Elf64_Phdr> ph;
		// Range and layout errors give -EINVAL, but a bad interpreter name length gives -ENOEXEC.
		// Accepted lengths include 4096 and exclude 1, which has no room for both a character and
		// its terminator.
		int want;
	} table[] = {
		{ "text and data", { load(0, 0x400000, 0x1000, 0x1000, PF_R | PF_X),
				     load(0x1000, 0x401000, 0x200, 0x3000, PF_R | PF_W) }, 0 },
		{ "data sharing the text's last page",
		  { load(0, 0x400000, 0x1234, 0x1234), load(0x1234, 0x401234, 0x10, 0x10) }, 0 },
		{ "overlapping segments",
		  { load(0, 0x400000, 0x2000, 0x2000), load(0x1000, 0x401000, 0x100, 0x100) }, -EINVAL },
		{ "segment inside another's bss",
		  { load(0, 0x400000, 0x100, 0x10000), load(0x2000, 0x402000, 0x100, 0x100) }, -EINVAL },
		{ "file size above memory size", { load(0, 0x400000, 0x2000, 0x1000) }, -EINVAL },
		{ "huge file size", { load(0x1000, 0x401000, ~0ULL - 0x10, ~0ULL) }, -EINVAL },
		{ "offset wraps", { load(~0ULL & ~0xfffULL, 0x400000, 0x2000, 0x2000) }, -EINVAL },
		{ "address at the task size", { load(0, TS, 0, 0x1000) }, -EINVAL },
		{ "end past the task size", { load(0, TS - 0x1000, 0x1000, 0x2000) }, -EINVAL },
		{ "memory size above the task size", { load(0, 0, 0, TS + 1) }, -EINVAL },
		{ "address and offset not congruent", { load(0x100, 0x400000, 0x10, 0x10) }, -EINVAL },
		{ "interpreter name of 1 byte", { typed(PT_INTERP, 1), load(0, 0x400000, 1, 1) }, -ENOEXEC },
		{ "interpreter name of 4097 bytes", { typed(PT_INTERP, 4097) }, -ENOEXEC },
		{ "interpreter name of 4096 bytes", { typed(PT_INTERP, 4096) }, 0 },
		{ "only the first interpreter counts", { typed(PT_INTERP, 20), typed(PT_INTERP, 0) }, 0 },
	};
	for (auto &row : table)
		EXPECT_EQ(elf_check_phdrs(row.ph.data(), row.ph.size(), TS), row.want) << row.what;
}

TEST(ElfSegments, StackModeAndInterpreter)
{
	std::vector<Elf64_Phdr> none = { load(0, 0x400000, 1, 1) };
	// The second header asks for an executable stack, so a scan that let the last header win would
	// give EXSTACK_ENABLE_X here.
	std::vector<Elf64_Phdr> nx = { typed(PT_GNU_STACK, 0, PF_R | PF_W), typed(PT_GNU_STACK, 0, PF_X) };
	std::vector<Elf64_Phdr> x = { typed(PT_GNU_STACK, 0, PF_R | PF_W | PF_X) };
	EXPECT_EQ(elf_stack_mode(none.data(), none.size()), EXSTACK_DEFAULT);
	EXPECT_EQ(elf_stack_mode(nx.data(), nx.size()), EXSTACK_DISABLE_X) << "the first header counts";
	EXPECT_EQ(elf_stack_mode(x.data(), x.size()), EXSTACK_ENABLE_X);
	std::vector<Elf64_Phdr> two = { load(0, 0x400000, 1, 1), typed(PT_INTERP, 5), typed(PT_INTERP, 9) };
	// The result is compared by address: the function returns a pointer into the caller's table,
	// and the first match of the two.
	EXPECT_EQ(elf_find_interp(two.data(), two.size()), &two[1]);
	EXPECT_EQ(elf_find_interp(none.data(), none.size()), nullptr);
}

TEST(ElfSegments, RealStaticProgramPasses)
{
	std::ifstream f(BUSYBOX_PATH, std::ios::binary);
	if (!f)
		GTEST_SKIP() << BUSYBOX_PATH << " is not installed (tools/deps installs busybox-static)";
	std::string img{ std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>() };
	// The assertions end the test on failure, so the header is read only once the image is known
	// to hold one, and the segment table only once it is known to lie inside the image.
	ASSERT_GE(img.size(), sizeof(Elf64_Ehdr));
	const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
	ASSERT_EQ(elf_check_header(eh), 0);
	ASSERT_LE(eh->e_phoff + eh->e_phnum * sizeof(Elf64_Phdr), img.size());
	const auto *ph = reinterpret_cast<const Elf64_Phdr *>(img.data() + eh->e_phoff);
	EXPECT_EQ(elf_check_phdrs(ph, eh->e_phnum, ELF64_TASK_SIZE), 0);
	EXPECT_EQ(elf_find_interp(ph, eh->e_phnum), nullptr) << "a static program has no interpreter";
}

TEST(ScriptLine, Table)
{
	// Blanks around the path and at the end of the line are dropped, but everything between is one
	// argument, so "-e -x" is not split. A newline ends the search for a path, even if the next
	// line holds one. The ELF literal is written in two pieces because E is a hex digit and would
	// otherwise be taken into the \x escape.
	const struct {
		const char *line;
		int want;
		const char *interp, *arg;
	} table[] = {
		{ "#!/bin/sh\necho", 0, "/bin/sh", nullptr },
		{ "#!/bin/sh -e -x\n", 0, "/bin/sh", "-e -x" },
		{ "#! \t/bin/awk  -f \t \nBEGIN", 0, "/bin/awk", "-f" },
		{ "#!/usr/bin/env python3", 0, "/usr/bin/env", "python3" },
		{ "#!   \n/bin/sh", -ENOEXEC, nullptr, nullptr },
		{ "#!", -ENOEXEC, nullptr, nullptr },
		{ "#/bin/sh\n", -ENOEXEC, nullptr, nullptr },
		{ "\x7f" "ELF", -ENOEXEC, nullptr, nullptr },
	};
	for (auto &row : table) {
		char buf[BINPRM_BUF_SIZE] = {};
		// Copying at most size minus one bytes into a zeroed buffer keeps a terminator after the
		// text.
		strncpy(buf, row.line, sizeof(buf) - 1);
		char *interp = nullptr, *arg = nullptr;
		EXPECT_EQ(script_parse_line(buf, sizeof(buf), &interp, &arg), row.want) << row.line;
		// For a refused line only the error code is checked, not the two pointers.
		if (row.want)
			continue;
		EXPECT_STREQ(interp, row.interp) << row.line;
		if (row.arg)
			EXPECT_STREQ(arg, row.arg) << row.line;
		else
			EXPECT_EQ(arg, nullptr) << row.line;
	}
}

TEST(ScriptLine, LongLineIsCutAtByte127)
{
	char buf[BINPRM_BUF_SIZE];
	// The buffer holds neither a newline nor a terminator, so the parser itself has to end the
	// argument. It begins at byte 10, after "#!/bin/sh ", and is cut at byte 127, which leaves 117
	// characters.
	memset(buf, 'a', sizeof(buf));
	memcpy(buf, "#!/bin/sh ", 10);
	char *interp, *arg;
	ASSERT_EQ(script_parse_line(buf, sizeof(buf), &interp, &arg), 0);
	EXPECT_STREQ(interp, "/bin/sh");
	ASSERT_NE(arg, nullptr);
	EXPECT_EQ(strlen(arg), 127u - 10u);
}

// A registration as the kernel holds it: the text and 8 spare bytes.
struct Registration {
	misc_entry e;
	char text[MISC_REG_MAX + 9];
	// Copies the line without a terminator, so the parser has to rely on the length it is given.
	// The line must fit in text; its size is not checked here.
	int parse(const std::string &line)
	{
		memcpy(text, line.data(), line.size());
		return misc_parse_entry(&e, text, line.size());
	}
};

TEST(MiscRule, RegistrationTable)
{
	// The first character of a line picks the field separator, so '|' works as well as ':'. The
	// fields are name, type, offset, magic or extension, mask, interpreter and flags. Magic
	// escapes are decoded: \x7fELF\x02 counts as 5 bytes. A mask must be as long as its magic, and
	// offset plus size may not pass 128, so 127 + 2 is refused.
	const struct {
		const char *line;
		int want;
		bool magic;
		int offset, size;
		const char *interp;
		// Expected flags are those in effect, not those typed: C alone also turns on O, and a
		// repeated P counts once.
		const char *flags;	/* of P, O, C */
	} table[] = {
		{ ":emu64:M::\\x7fELF\\x02::/usr/bin/emu:", 0, true, 0, 5, "/usr/bin/emu", "" },
		{ ":txt:E::txt::/bin/viewer:OC", 0, false, 0, 0, "/bin/viewer", "OC" },
		{ ":txt:E::txt::/bin/viewer:C\n", 0, false, 0, 0, "/bin/viewer", "OC" },
		{ "|off|M|12|AB|\\xff\\x0f|/bin/x|PPO", 0, true, 12, 2, "/bin/x", "PO" },
		{ ":m:M::ab:\\xff:/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },	/* mask length */
		{ ":m:M:127:ab::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },	/* past byte 128 */
		{ ":m:X::ab::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },	/* type */
		{ "::E::txt::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },	/* empty name */
		{ ":..:E::txt::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },
		{ ":a/b:E::txt::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },
		{ ":e:E::t/x::/bin/x:", -EINVAL, false, 0, 0, nullptr, nullptr },	/* slash in extension */
		{ ":e:E::txt:::", -EINVAL, false, 0, 0, nullptr, nullptr },	/* no interpreter */
		{ ":e:E::txt::/bin/x:Z", -EINVAL, false, 0, 0, nullptr, nullptr },	/* flag */
		{ ":e:E::t", -EINVAL, false, 0, 0, nullptr, nullptr },	/* shorter than 11 bytes */
		{ ":e:E::txt::/bin/viewer", -EINVAL, false, 0, 0, nullptr, nullptr },	/* ends early */
	};
	for (auto &row : table) {
		// The entry starts uninitialised, so the offset and size of 0 expected for extension rules
		// must be written by the parser.
		Registration r;
		ASSERT_EQ(r.parse(row.line), row.want) << row.line;
		if (row.want)
			continue;
		// The MISC_ names are bit numbers, not masks, hence the shifts.
		EXPECT_EQ(!!(r.e.flags & (1UL << MISC_MAGIC)), row.magic) << row.line;
		EXPECT_TRUE(r.e.flags & (1UL << MISC_ENABLED)) << row.line;
		EXPECT_EQ(r.e.offset, row.offset) << row.line;
		EXPECT_EQ(r.e.size, row.size) << row.line;
		EXPECT_STREQ(r.e.interpreter, row.interp) << row.line;
		// Letters are added in the fixed order P, O, C, whatever order the registration used.
		std::string flags;
		if (r.e.flags & (1UL << MISC_FMT_PRESERVE_ARGV0))
			flags += 'P';
		if (r.e.flags & (1UL << MISC_FMT_OPEN_BINARY))
			flags += 'O';
		if (r.e.flags & (1UL << MISC_FMT_CREDENTIALS))
			flags += 'C';
		EXPECT_EQ(flags, row.flags) << row.line;
	}
}

TEST(MiscRule, MatchingAndStatusText)
{
	Registration elf;
	ASSERT_EQ(elf.parse(":emu64:M::\\x7fELF\\x02::/usr/bin/emu:"), 0);
	char page[4096];
	misc_entry_status(&elf.e, true, page);
	// A rule without a mask prints no mask line; the masked rule further down does.
	EXPECT_STREQ(page, "enabled\ninterpreter /usr/bin/emu\nflags: \noffset 0\nmagic 7f454c4602\n");

	char buf[MISC_BUF_SIZE] = "\x7f" "ELF\x02\x01";
	EXPECT_TRUE(misc_entry_matches(&elf.e, buf, "/bin/prog"));
	// Byte 4 is the last of the five magic bytes, so this change breaks the match; byte 5 lies
	// beyond them and is not compared.
	buf[4] = 1;
	EXPECT_FALSE(misc_entry_matches(&elf.e, buf, "/bin/prog"));

	Registration masked;
	ASSERT_EQ(masked.parse(":m:M:2:\\x10\\x20:\\xf0\\xff:/bin/i:P"), 0);
	// The rule starts at offset 2. There 0x1f & 0xf0 gives 0x10, which matches, and 0x20 is
	// compared in full under 0xff, so 0x21 in its place fails.
	char b2[MISC_BUF_SIZE] = {0, 0, 0x1f, 0x20};
	EXPECT_TRUE(misc_entry_matches(&masked.e, b2, "x"));
	b2[3] = 0x21;
	EXPECT_FALSE(misc_entry_matches(&masked.e, b2, "x"));
	misc_entry_status(&masked.e, true, page);
	EXPECT_STREQ(page, "enabled\ninterpreter /bin/i\nflags: P\noffset 2\nmagic 1020\nmask f0ff\n");

	Registration ext;
	ASSERT_EQ(ext.parse(":txt:E::txt::/bin/viewer:OC"), 0);
	// An extension is what follows the last dot of the name: "a.txt.gz" counts as gz, and
	// "/tmp/txt" has none.
	EXPECT_TRUE(misc_entry_matches(&ext.e, buf, "/tmp/a.txt"));
	EXPECT_FALSE(misc_entry_matches(&ext.e, buf, "/tmp/a.txt.gz"));
	EXPECT_FALSE(misc_entry_matches(&ext.e, buf, "/tmp/txt"));
	// Clearing the bit stops the rule from matching, but its status text can still be printed in
	// full.
	ext.e.flags &= ~(1UL << MISC_ENABLED);
	EXPECT_FALSE(misc_entry_matches(&ext.e, buf, "/tmp/a.txt"));
	misc_entry_status(&ext.e, true, page);
	EXPECT_STREQ(page, "disabled\ninterpreter /bin/viewer\nflags: OC\nextension .txt\n");
}

TEST(MiscRule, Commands)
{
	// The result is a command code, not the number written: "0" gives 2 and "-1" gives 3. One
	// trailing newline is accepted after a command, yet a newline alone is refused while empty
	// text gives 0.
	const struct {
		const char *text;
		int want;
	} table[] = {
		{ "", 0 }, { "1", 1 }, { "1\n", 1 }, { "0", 2 }, { "-1", 3 }, { "-1\n", 3 },
		{ "2", -EINVAL }, { "11", -EINVAL }, { "\n", -EINVAL },
	};
	for (auto &row : table)
		EXPECT_EQ(misc_parse_command(row.text, strlen(row.text)), row.want) << row.text;
}

} // namespace
