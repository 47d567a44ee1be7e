// Module images as untrusted input (kernel/module/module_elf.cc): a small valid
// relocatable object, and a table of damaged copies of it, each of which
// must be refused with -ENOEXEC (and, where the loader prints one, its
// message) without reading outside the image. Then the x86-64 relocation
// types (arch/x86/kernel/module_reloc.cc) with their range checks.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/module_elf.h"

namespace {

// Section indices of the fixture.
enum { S_NULL, S_TEXT, S_DATA, S_RELA, S_SYMTAB, S_STRTAB, S_SHSTRTAB, S_BSS, S_COUNT };

// Byte buffer holding a whole ELF file, with typed views into it. The accessors look up e_shoff
// and sh_offset on each call, so a case that damages those fields must do so after its last use of
// the accessors that depend on them. The pointers they return die when the vector reallocates.
struct image {
	std::vector<uint8_t> bytes;
	Elf64_Ehdr *hdr() { return (Elf64_Ehdr *)bytes.data(); }
	Elf64_Shdr *sh(int i) { return (Elf64_Shdr *)(bytes.data() + hdr()->e_shoff) + i; }
	Elf64_Sym *sym(int i) { return (Elf64_Sym *)(bytes.data() + sh(S_SYMTAB)->sh_offset) + i; }
	Elf64_Rela *rela(int i) { return (Elf64_Rela *)(bytes.data() + sh(S_RELA)->sh_offset) + i; }
};

// Pads with zeros up to the alignment, appends n bytes and returns where they start. It returns an
// offset, not a pointer, because later appends may move the buffer. The source must not lie inside
// b. The default of 8 suits the 64-bit ELF structures that are read in place through casts.
size_t put(std::vector<uint8_t> &b, const void *p, size_t n, size_t align = 8)
{
	while (b.size() % align)
		b.push_back(0);
	size_t off = b.size();
	b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
	return off;
}

// .text (16 bytes), .data (16 bytes), .rela.text with one R_X86_64_PC32 at
// offset 4 against symbol 1, two symbols, the string tables and a .bss.
image make_image()
{
	image im;
	std::vector<uint8_t> &b = im.bytes;
	// Reserves 64 zero bytes for the file header, which can be filled in only after the section
	// table's offset is known.
	b.resize(sizeof(Elf64_Ehdr));
	uint8_t text[16] = {0xe8, 0, 0, 0, 0, 0xc3};
	uint8_t data[16] = {};
	const char strtab[] = "\0target\0other";
	const char shstr[] = "\0.text\0.data\0.rela.text\0.symtab\0.strtab\0.shstrtab\0.bss\0.data..percpu\0.gnu.linkonce.this_module";
	Elf64_Sym syms[3] = {};
	// Entry 0 stays zero, as ELF requires for the null symbol, so the table counts three entries.
	// The names are offsets into strtab: "target" starts at 1 and "other" at 8.
	syms[1] = {.st_name = 1, .st_info = (STB_GLOBAL << 4) | STT_FUNC, .st_other = 0, .st_shndx = S_TEXT,
		   .st_value = 0, .st_size = 6};
	syms[2] = {.st_name = 8, .st_info = (STB_GLOBAL << 4) | STT_OBJECT, .st_other = 0, .st_shndx = S_DATA,
		   .st_value = 0, .st_size = 16};
	// The patched field covers bytes 1 to 4 of .text. The addend of -4 is there because the
	// processor counts a relative displacement from the end of the four-byte field, while the
	// relocation counts from its start.
	Elf64_Rela rel = {.r_offset = 1, .r_info = (1ULL << 32) | R_X86_64_PC32, .r_addend = -4};

	size_t o_text = put(b, text, sizeof(text), 16);
	size_t o_data = put(b, data, sizeof(data));
	size_t o_rela = put(b, &rel, sizeof(rel));
	size_t o_sym = put(b, syms, sizeof(syms));
	size_t o_str = put(b, strtab, sizeof(strtab), 1);
	size_t o_shstr = put(b, shstr, sizeof(shstr), 1);
	Elf64_Shdr sh[S_COUNT] = {};
	// Finds the first match in the table, embedded zeros included. The order of shstr therefore
	// matters: ".text" must come before ".rela.text", and ".data" before ".data..percpu", or the
	// shorter name would resolve into the longer one. Here ".text" gives 1 and ".data" gives 7.
	auto name = [&](const char *n) { return (Elf64_Word)(std::string(shstr, sizeof(shstr)).find(n)); };
	sh[S_TEXT] = {name(".text"), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, o_text, 16, 0, 0, 16, 0};
	sh[S_DATA] = {name(".data"), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0, o_data, 16, 0, 0, 8, 0};
	// sh_link names the symbol table and sh_info the section to be patched; the relocation cases
	// below change these two fields.
	sh[S_RELA] = {name(".rela.text"), SHT_RELA, 0, 0, o_rela, sizeof(rel), S_SYMTAB, S_TEXT, 8, 24};
	sh[S_SYMTAB] = {name(".symtab"), SHT_SYMTAB, 0, 0, o_sym, sizeof(syms), S_STRTAB, 1, 8, 24};
	sh[S_STRTAB] = {name(".strtab"), SHT_STRTAB, 0, 0, o_str, sizeof(strtab), 0, 0, 1, 0};
	sh[S_SHSTRTAB] = {name(".shstrtab"), SHT_STRTAB, 0, 0, o_shstr, sizeof(shstr), 0, 0, 1, 0};
	// Beyond the end of the file: a no-bits section has no bytes there.
	sh[S_BSS] = {name(".bss"), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, 1u << 30, 4096, 0, 0, 8, 0};
	// The section table goes last, so that cutting even one byte off the image damages it. It
	// starts at 304 and its eight 64-byte headers end the image at 816.
	size_t o_sh = put(b, sh, sizeof(sh));

	// Taken only now, since each earlier append could have moved the buffer and left the pointer
	// dangling.
	Elf64_Ehdr *h = im.hdr();
	memcpy(h->e_ident, ELFMAG, SELFMAG);
	h->e_ident[EI_CLASS] = ELFCLASS64;
	h->e_ident[5] = 1;
	h->e_ident[6] = EV_CURRENT;
	h->e_type = ET_REL;
	h->e_machine = EM_X86_64;
	h->e_version = EV_CURRENT;
	h->e_shoff = o_sh;
	h->e_ehsize = sizeof(Elf64_Ehdr);
	h->e_shentsize = sizeof(Elf64_Shdr);
	h->e_shnum = S_COUNT;
	h->e_shstrndx = S_SHSTRTAB;
	return im;
}

// One table entry: a label for failure output, an edit made in place on a fresh valid image, and
// the log text to look for. With a null message only the return value is tested.
struct damage {
	const char *what;
	std::function<void(image &)> apply;
	const char *message;	/* expected in the log, or null */
};

// The relocation aimed at the module record (the .bss renamed: the check
// does not read the bytes it patches) at a field of it.
void relocate_record(image &im, uint64_t offset, unsigned type)
{
	const char *shstr = (const char *)im.bytes.data() + im.sh(S_SHSTRTAB)->sh_offset;
	im.sh(S_BSS)->sh_name = (Elf64_Word)(std::string(shstr, im.sh(S_SHSTRTAB)->sh_size)
						     .find(".gnu.linkonce.this_module"));
	// The relocation section now targets the renamed section instead of .text, so r_offset becomes
	// an offset into the module record. Symbol 1 stays the source, which leaves the field and the
	// type as the only things that decide the outcome.
	im.sh(S_RELA)->sh_info = S_BSS;
	im.rela(0)->r_offset = offset;
	im.rela(0)->r_info = (1ULL << 32) | type;
}

TEST(ModuleElf, ValidImagePassesAndSectionsPointIntoIt)
{
	image im = make_image();
	module_elf_info info;
	// Discards earlier log text, so that the empty log expected at the end speaks for this check
	// alone.
	host_log_take();
	// The streamed host_log_take() runs only if the assertion fails. On success the log is left
	// for the last expectation to examine.
	ASSERT_EQ(module_elf_check(im.bytes.data(), im.bytes.size(), &info), 0) << host_log_take();
	EXPECT_EQ(info.symindex, (unsigned)S_SYMTAB);
	EXPECT_EQ(info.strindex, (unsigned)S_STRTAB);
	EXPECT_EQ(info.num_syms, 3u);
	EXPECT_EQ(info.sechdrs[S_NULL].sh_addr, 0u);
	// After the check sh_addr holds the address of the section's bytes inside the caller's buffer.
	// The results are therefore usable only while im.bytes is alive and not reallocated.
	EXPECT_EQ(info.sechdrs[S_TEXT].sh_addr, (uint64_t)(uintptr_t)(im.bytes.data() + im.sh(S_TEXT)->sh_offset));
	EXPECT_EQ(host_log_take(), "");
}

TEST(ModuleElf, DamagedImagesAreRefused)
{
	// Several cases aim at sums that wrap. The .data section starts at 80, so a size of ~0 - 8
	// makes offset plus size come to 71, which a plain comparison of the sum with the image length
	// would accept. Others sit one step past a limit: a four-byte store at 13 ends at 17 in the
	// 16-byte .text, and symbol index 3 follows the last entry, 2.
	const damage cases[] = {
		{"magic", [](image &im) { im.hdr()->e_ident[1] = 'X'; }, nullptr},
		{"32-bit class", [](image &im) { im.hdr()->e_ident[EI_CLASS] = 1; }, nullptr},
		{"executable type", [](image &im) { im.hdr()->e_type = ET_EXEC; }, nullptr},
		{"other machine", [](image &im) { im.hdr()->e_machine = EM_386; }, nullptr},
		{"section entry size", [](image &im) { im.hdr()->e_shentsize = 40; }, nullptr},
		{"no sections", [](image &im) { im.hdr()->e_shnum = 0; }, "truncated"},
		{"name table index", [](image &im) { im.hdr()->e_shstrndx = S_COUNT; }, "truncated"},
		{"section table past the end", [](image &im) { im.hdr()->e_shoff = im.bytes.size() - 64; },
		 "truncated"},
		{"section table offset wraps", [](image &im) { im.hdr()->e_shoff = ~0ULL - 63; }, "truncated"},
		{"section count past the end", [](image &im) { im.hdr()->e_shnum = 200; }, "truncated"},
		{"section past the end", [](image &im) { im.sh(S_DATA)->sh_size = im.bytes.size(); }, "truncated"},
		{"section size wraps", [](image &im) { im.sh(S_DATA)->sh_size = ~0ULL - 8; }, "truncated"},
		{"section offset past the end", [](image &im) { im.sh(S_TEXT)->sh_offset = im.bytes.size() + 1; },
		 "truncated"},
		{"alignment not a power of two", [](image &im) { im.sh(S_DATA)->sh_addralign = 12; }, "alignment"},
		{"alignment above a page", [](image &im) { im.sh(S_DATA)->sh_addralign = 8192; }, "alignment"},
		{"huge no-bits section", [](image &im) { im.sh(S_BSS)->sh_size = 1ULL << 40; }, "alignment"},
		{"section name past its table", [](image &im) { im.sh(S_DATA)->sh_name = 5000; }, "bad name"},
		{"name table unterminated",
		 [](image &im) { im.bytes[im.sh(S_SHSTRTAB)->sh_offset + im.sh(S_SHSTRTAB)->sh_size - 1] = 'x'; },
		 "section name table"},
		{"name table of another type", [](image &im) { im.sh(S_SHSTRTAB)->sh_type = SHT_PROGBITS; },
		 "section name table"},
		{"symbol table size", [](image &im) { im.sh(S_SYMTAB)->sh_size = 50; }, "bad symbol table"},
		{"symbol table link out of range", [](image &im) { im.sh(S_SYMTAB)->sh_link = S_COUNT + 3; },
		 "bad symbol table"},
		{"symbol table linked to a non-string table", [](image &im) { im.sh(S_SYMTAB)->sh_link = S_DATA; },
		 "bad symbol table"},
		{"second symbol table", [](image &im) { *im.sh(S_DATA) = *im.sh(S_SYMTAB); }, "bad symbol table"},
		{"symbol name past its table", [](image &im) { im.sym(2)->st_name = 500; }, "symbol 2 out of range"},
		{"symbol section index", [](image &im) { im.sym(1)->st_shndx = S_COUNT + 1; },
		 "symbol 1 out of range"},
		{"relocation target index", [](image &im) { im.sh(S_RELA)->sh_info = 90; }, "malformed"},
		{"relocation symbol table link", [](image &im) { im.sh(S_RELA)->sh_link = S_STRTAB; }, "malformed"},
		{"relocation section size", [](image &im) { im.sh(S_RELA)->sh_size = 20; }, "malformed"},
		{"relocation symbol index", [](image &im) { im.rela(0)->r_info = (3ULL << 32) | R_X86_64_PC32; },
		 "relocation 0 of section 3 out of range"},
		{"relocation symbol index far out", [](image &im) { im.rela(0)->r_info = (~0ULL << 32) | R_X86_64_64; },
		 "out of range"},
		{"relocation writes past its section", [](image &im) { im.rela(0)->r_offset = 13; }, "out of range"},
		{"64-bit relocation past its section",
		 [](image &im) {
			 // An eight-byte store at 9 ends at 17, one past .text. A four-byte store there would
			 // fit, so the limit has to depend on the relocation type.
			 im.rela(0)->r_offset = 9;
			 im.rela(0)->r_info = (1ULL << 32) | R_X86_64_64;
		 },
		 "out of range"},
		{"relocation offset wraps", [](image &im) { im.rela(0)->r_offset = ~0ULL - 1; }, "out of range"},
		// The loader forces the symbol table and its strings into init memory
		// and sizes the kept copy from them before it relocates: patching them
		// would outgrow that room. Section 0's header is never checked.
		{"relocation of the symbol table", [](image &im) { im.sh(S_RELA)->sh_info = S_SYMTAB; }, "malformed"},
		{"relocation of the loaded symbol table",
		 [](image &im) {
			 // Marking the table as loaded rules out that it is refused merely for not being
			 // loaded.
			 im.sh(S_SYMTAB)->sh_flags = SHF_ALLOC;
			 im.sh(S_RELA)->sh_info = S_SYMTAB;
		 },
		 "malformed"},
		{"relocation of the symbol strings", [](image &im) { im.sh(S_RELA)->sh_info = S_STRTAB; }, "malformed"},
		{"relocation of section 0 made loaded",
		 [](image &im) {
			 // With these flags and this size, section 0 would pass a test for loaded sections and
			 // a range test on the offset. Its sh_addr stays 0, so r_offset would itself be the
			 // address written to. The expected "malformed" means that the target index alone is
			 // enough to refuse it.
			 im.sh(S_NULL)->sh_flags = SHF_ALLOC;
			 im.sh(S_NULL)->sh_size = ~0ULL;
			 im.sh(S_RELA)->sh_info = S_NULL;
			 im.rela(0)->r_offset = 0xffffffff81000000ULL;
		 },
		 "malformed"},
		{"relocation of section 0", [](image &im) { im.sh(S_RELA)->sh_info = S_NULL; }, "malformed"},
		// The loader has set the record's references, lists and sysfs objects
		// before it relocates: only the start and stop functions are the
		// object's to fill.
		{"relocation of the record's reference counters",
		 [](image &im) { relocate_record(im, offsetof(module, refptr), R_X86_64_64); }, "out of range"},
		{"relocation of the record's users list",
		 [](image &im) { relocate_record(im, offsetof(module, users), R_X86_64_64); }, "out of range"},
		{"32-bit relocation of the record's start function",
		 [](image &im) { relocate_record(im, offsetof(module, init), R_X86_64_32S); }, "out of range"},
		{"REL section of the symbol table", [](image &im) {
			 // The ban on patching the symbol table is expected to hold for this section type too,
			 // not just for SHT_RELA.
			 im.sh(S_RELA)->sh_type = SHT_REL;
			 im.sh(S_RELA)->sh_info = S_SYMTAB;
		 }, "malformed"},
		{"REL section target index", [](image &im) {
			 im.sh(S_RELA)->sh_type = SHT_REL;
			 im.sh(S_RELA)->sh_info = 77;
		 }, "malformed"},
	};
	for (const damage &c : cases) {
		// Built anew for each case, because the edit changes the image in place and must not carry
		// over into the next one.
		image im = make_image();
		c.apply(im);
		module_elf_info info;
		// Empties the log first; otherwise a message from an earlier case could satisfy the search
		// below.
		host_log_take();
		EXPECT_EQ(module_elf_check(im.bytes.data(), im.bytes.size(), &info), -ENOEXEC) << c.what;
		std::string log = host_log_take();
		if (c.message) {
			EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
		}
	}
}

// The buffer stays whole and only the length passed in shrinks. 63 is one byte less than the file
// header, 815 cuts the last section header, and 408 keeps the start of the section table at 304
// but not its end.
TEST(ModuleElf, ShortImagesAreRefused)
{
	image im = make_image();
	module_elf_info info;
	for (size_t len : {(size_t)0, (size_t)63, im.bytes.size() - 1, im.bytes.size() / 2})
		EXPECT_EQ(module_elf_check(im.bytes.data(), len, &info), -ENOEXEC) << len;
}

TEST(ModuleElf, ValidVariantsPass)
{
	// These are the accepted neighbours of the refused cases, there to catch a check that is too
	// strict. A four-byte store at 12 ends exactly at 16, the size of .text, where 13 was refused.
	const damage cases[] = {
		// Relocations of sections that are never loaded are not applied.
		{"relocation of an unloaded section",
		 [](image &im) {
			 // Clearing SHF_ALLOC makes .text unloaded, so an offset of 1000 in a 16-byte section
			 // is no longer an error.
			 im.sh(S_TEXT)->sh_flags = 0;
			 im.rela(0)->r_offset = 1000;
		 },
		 nullptr},
		{"absolute symbol", [](image &im) { im.sym(2)->st_shndx = SHN_ABS; }, nullptr},
		{"record's start function",
		 [](image &im) { relocate_record(im, offsetof(module, init), R_X86_64_64); }, nullptr},
		{"record's stop function",
		 [](image &im) { relocate_record(im, offsetof(module, exit), R_X86_64_64); }, nullptr},
		{"record's field untouched",
		 [](image &im) { relocate_record(im, offsetof(module, refptr), R_X86_64_NONE); }, nullptr},
		{"relocation of the last bytes", [](image &im) { im.rela(0)->r_offset = 12; }, nullptr},
		{"unknown relocation type (the architecture reports it)",
		 [](image &im) { im.rela(0)->r_info = (1ULL << 32) | 3; }, nullptr},
		// Not laid out with the others: the loader caps its alignment.
		{"per-processor data aligned above a page",
		 [](image &im) {
			 im.sh(S_DATA)->sh_name = im.sh(S_BSS)->sh_name + 5;	/* the name after ".bss" */
			 // The same alignment is refused above for this section under its name .data, so the
			 // new name is what lets it pass.
			 im.sh(S_DATA)->sh_addralign = 8192;
		 },
		 nullptr},
	};
	for (const damage &c : cases) {
		image im = make_image();
		c.apply(im);
		module_elf_info info;
		EXPECT_EQ(module_elf_check(im.bytes.data(), im.bytes.size(), &info), 0) << c.what;
	}
}

// Relocations over host buffers: sections and symbols carry host addresses.
struct reloc_fixture {
	alignas(16) uint8_t target[32] = {};
	Elf64_Sym syms[2] = {};
	Elf64_Rela rel = {};
	Elf64_Shdr sh[3] = {};
	module mod = {};

	reloc_fixture()
	{
		// The log messages expected below quote this name.
		strcpy(mod.name, "relmod");
		sh[1] = {0, SHT_PROGBITS, SHF_ALLOC, (uint64_t)(uintptr_t)target, 0, sizeof(target), 0, 0, 16, 0};
		sh[2] = {0, SHT_RELA, 0, (uint64_t)(uintptr_t)&rel, 0, sizeof(rel), 0, 1, 8, 24};
		sh[0] = {0, SHT_SYMTAB, 0, (uint64_t)(uintptr_t)syms, 0, sizeof(syms), 0, 0, 8, 24};
	}
	// Rewrites the single relocation and the value of symbol 1, then runs the relocation code on
	// section 2 against symbol table 0. Passing sym = 2 points one past the two-entry table, while
	// the value still goes into entry 1.
	int apply(unsigned type, uint64_t offset, uint64_t value, int64_t addend = 0, uint64_t sym = 1)
	{
		syms[1].st_value = value;
		rel = {offset, (sym << 32) | type, addend};
		return apply_relocate_add(sh, "", 0, 2, &mod);
	}
	// The run-time address of a byte of the target. Relative types subtract it, so tests build
	// their symbol values from it and the result does not depend on where the fixture lies.
	uint64_t loc(uint64_t offset) const { return (uint64_t)(uintptr_t)target + offset; }
	uint32_t word(size_t off) const
	{
		uint32_t v;
		// Copied out bytewise, so that any offset works whatever its alignment.
		memcpy(&v, target + off, 4);
		return v;
	}
};

TEST(ModuleReloc, TypesStoreTheirValues)
{
	reloc_fixture f;
	// An absolute type stores symbol plus addend: 0x...1234 + 4 = 0x...1238.
	ASSERT_EQ(f.apply(R_X86_64_64, 8, 0xffffffffa0001234ULL, 4), 0);
	uint64_t q;
	memcpy(&q, f.target + 8, 8);
	EXPECT_EQ(q, 0xffffffffa0001238ULL);

	// A relative type stores symbol plus addend minus the place patched: 0x1000 - 4 = 0xffc.
	ASSERT_EQ(f.apply(R_X86_64_PC32, 4, f.loc(4) + 0x1000, -4), 0);
	EXPECT_EQ(f.word(4), 0xffcu);
	ASSERT_EQ(f.apply(R_X86_64_PLT32, 0, f.loc(0) - 0x100, 0), 0);
	EXPECT_EQ(f.word(0), (uint32_t)-0x100);
	// The largest value that fits when zero-extended. The next type is sign-extended instead, and
	// is tried with its lowest value, -2 GB.
	ASSERT_EQ(f.apply(R_X86_64_32, 16, 0xffffffffULL), 0);
	EXPECT_EQ(f.word(16), 0xffffffffu);
	ASSERT_EQ(f.apply(R_X86_64_32S, 20, 0xffffffff80000000ULL), 0);
	EXPECT_EQ(f.word(20), 0x80000000u);
	// A non-zero pattern shows that R_X86_64_NONE leaves the bytes alone; over zeros, a stray
	// store of 0 would go unnoticed.
	memset(f.target, 0x5a, sizeof(f.target));
	ASSERT_EQ(f.apply(R_X86_64_NONE, 0, 123), 0);
	EXPECT_EQ(f.word(0), 0x5a5a5a5au);
	// The last four bytes of the section.
	ASSERT_EQ(f.apply(R_X86_64_32, 28, 7), 0);
	EXPECT_EQ(f.word(28), 7u);
}

TEST(ModuleReloc, OutOfRangeValuesAndBadEntriesAreRefused)
{
	// The values lie just outside each range: 0x80000000 is one more than a signed 32-bit field
	// holds, and -0x80000001 one less. Among the offsets, 29 + 4 and 25 + 8 both end at 33 in a
	// 32-byte section, and ~0 - 3 plus 8 wraps to 4.
	struct {
		const char *what;
		unsigned type;
		uint64_t offset;
		// Zero here means that value is used instead, so a relative displacement of zero cannot be
		// expressed in this table.
		int64_t value_from_loc;	/* value = loc + this, for the relative types */
		uint64_t value;
		uint64_t sym;
		const char *message;
	} cases[] = {
		{"32 above 4 GB", R_X86_64_32, 0, 0, 0x100000000ULL, 1, "overflow in relocation type 10 val 100000000"},
		{"32 of a kernel address", R_X86_64_32, 0, 0, 0xffffffffa0000000ULL, 1, "overflow in relocation type 10"},
		{"32S above 2 GB", R_X86_64_32S, 0, 0, 0x80000000ULL, 1, "overflow in relocation type 11 val 80000000"},
		{"32S below -2 GB", R_X86_64_32S, 0, 0, 0xffffffff7fffffffULL, 1, "overflow in relocation type 11"},
		{"PC32 beyond 2 GB", R_X86_64_PC32, 0, 0x80000000LL, 0, 1, "overflow in relocation type 2"},
		{"PC32 beyond -2 GB", R_X86_64_PC32, 0, -0x80000001LL, 0, 1, "overflow in relocation type 2"},
		{"PLT32 beyond 2 GB", R_X86_64_PLT32, 0, 0x100000000LL, 0, 1, "overflow in relocation type 4"},
		{"unknown type", 3, 0, 0, 0, 1, "module relmod: Unknown rela relocation: 3"},
		{"symbol index", R_X86_64_64, 0, 0, 0, 2, "relocation 0 out of range"},
		{"offset past the section", R_X86_64_32, 29, 0, 0, 1, "relocation 0 out of range"},
		{"64-bit store past the section", R_X86_64_64, 25, 0, 0, 1, "relocation 0 out of range"},
		{"offset wraps", R_X86_64_64, ~0ULL - 3, 0, 0, 1, "relocation 0 out of range"},
	};
	for (const auto &c : cases) {
		reloc_fixture f;
		memset(f.target, 0x5a, sizeof(f.target));
		// The addend is 0, so for relative types the displacement equals value_from_loc. The cast
		// makes a negative one wrap to the right lower address.
		uint64_t value = c.value_from_loc ? f.loc(c.offset) + (uint64_t)c.value_from_loc : c.value;
		host_log_take();
		EXPECT_EQ(f.apply(c.type, c.offset, value, 0, c.sym), -ENOEXEC) << c.what;
		std::string log = host_log_take();
		EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
		// Overflow refusals must also log the hint about the code model; the other refusals are
		// not tested for it.
		if (strstr(c.message, "overflow")) {
			EXPECT_NE(log.find("`relmod' likely not compiled with -mcmodel=kernel"), std::string::npos) << c.what;
		}
		// Checks the whole section, not just the addressed field, so a store made before the
		// refusal or in the wrong place shows up too.
		for (uint8_t b : f.target)
			ASSERT_EQ(b, 0x5a) << c.what << ": a refused relocation stored something";
	}
}

TEST(ModuleReloc, RelSectionsAreNotSupported)
{
	reloc_fixture f;
	host_log_take();
	// Returns -ENOSYS, distinct from the -ENOEXEC given for bad entries, and also has to log why.
	EXPECT_EQ(apply_relocate(f.sh, "", 0, 2, &f.mod), -ENOSYS);
	EXPECT_NE(host_log_take().find("non add relocation not supported"), std::string::npos);
}

} // namespace
