// Symbol-table compression round trips, and address and name lookups.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tools/kallsyms/compress.h"
#include "vorix/kallsyms.h"
#include "vorix/kallsyms_tables.h"

namespace {
struct built {
	kallsyms_image img;
	std::vector<unsigned long> addrs, markers;
	kallsyms_tables t{};
	explicit built(const std::vector<kallsyms_symbol> &syms) : img(kallsyms_compress(syms))
	{
		for (auto a : img.addresses)
			addrs.push_back((unsigned long)a);
		for (auto m : img.markers)
			markers.push_back((unsigned long)m);
		t.addresses = addrs.data();
		t.count = addrs.size();
		t.names = img.names.data();
		t.markers = markers.data();
		t.token_table = img.token_table.data();
		t.token_index = img.token_index.data();
		t.text_start = syms.empty() ? 0 : syms.front().addr;
		t.text_end = 0x3000;
		t.inittext_start = 0x5000;
		t.inittext_end = 0x5800;
		t.end = 0x9000;
	}
};
} // namespace

TEST(Kallsyms, CompressionRoundTripsManyNames)
{
	std::vector<kallsyms_symbol> syms;
	for (int i = 0; i < 1000; i++)
		syms.push_back({0x1000 + (uint64_t)i * 16,
				std::string(i % 3 ? "T" : "t") + "do_sys_func_" + std::to_string(i * 7919 % 1000) +
					(i % 5 ? "_slowpath" : "")});
	syms.push_back({0x1000 + 1000 * 16, "D" + std::string(127, 'x')});	/* the longest name */
	built b(syms);
	// Common parts are merged: the names take well under a byte per character.
	size_t chars = 0;
	for (auto &s : syms)
		chars += s.text.size();
	EXPECT_LT(b.img.names.size(), chars / 2);
	EXPECT_EQ(b.img.markers.size(), (syms.size() + 255) / 256);
	char name[KSYM_NAME_LEN];
	unsigned off = 0;
	for (size_t i = 0; i < syms.size(); i++) {
		EXPECT_EQ(kallsyms_get_symbol_type(&b.t, off), syms[i].text[0]) << i;
		EXPECT_EQ(kallsyms_get_symbol_pos_off(&b.t, i), off) << i;
		off = kallsyms_expand_symbol(&b.t, off, name);
		EXPECT_EQ(std::string(name), syms[i].text.substr(1)) << i;
	}
}

TEST(Kallsyms, AddressLookupSizesOffsetsAndAliases)
{
	std::vector<kallsyms_symbol> syms = {
		{0x1000, "Tfirst"}, {0x1100, "Talias_a"}, {0x1100, "talias_b"}, {0x1200, "Tlast_text"},
		{0x5000, "Tinit_fn"},
	};
	built b(syms);
	struct {
		unsigned long addr;
		unsigned long pos, size, offset;
	} cases[] = {
		{0x1000, 0, 0x100, 0},	     /* exactly at the start */
		{0x10ff, 0, 0x100, 0xff},
		{0x1150, 1, 0x100, 0x50},    /* the first of two at one address */
		{0x1300, 3, 0x3e00, 0x100},  /* up to the next symbol (in the start-up text) */
		{0x5100, 4, 0x800, 0x100},   /* the last one ends with the start-up text */
	};
	for (auto &c : cases) {
		unsigned long size, offset;
		EXPECT_EQ(kallsyms_find_pos(&b.t, c.addr, &size, &offset), c.pos) << std::hex << c.addr;
		EXPECT_EQ(size, c.size) << std::hex << c.addr;
		EXPECT_EQ(offset, c.offset) << std::hex << c.addr;
	}
	b.t.inittext_start = b.t.inittext_end = 0;
	unsigned long size;
	kallsyms_find_pos(&b.t, 0x5100, &size, nullptr);
	EXPECT_EQ(size, 0x9000u - 0x5000u);	/* no start-up text: the image end */
	EXPECT_EQ(kallsyms_name_to_addr(&b.t, "talias_b") , 0u) << "the type letter is not part of the name";
	EXPECT_EQ(kallsyms_name_to_addr(&b.t, "alias_b"), 0x1100u);
	EXPECT_EQ(kallsyms_name_to_addr(&b.t, "init_fn"), 0x5000u);
	EXPECT_EQ(kallsyms_name_to_addr(&b.t, "missing"), 0u);
}
