// Builds the kernel symbol table from the image's symbol listing
// ("nm -n -C" output on standard input) as an assembly file on standard
// output: symbol_addresses, symbol_count, symbol_names, symbol_markers,
// token_table and token_index, in the read-only data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include "compress.h"

namespace {

// A demangled name without its namespace decoration and parameter list:
// what a trace reader looks for.
std::string short_name(std::string n)
{
	const std::string anon = "(anonymous namespace)::";
	for (size_t p; (p = n.find(anon)) != std::string::npos;)
		n.erase(p, anon.size());
	size_t paren = n.find('(');
	if (paren != std::string::npos && paren > 0)
		n.resize(paren);
	if (n.size() > 127)
		n.resize(127);
	return n;
}

bool wanted_type(char &t)
{
	switch (t) {
	case 'T': case 't': case 'D': case 'd': case 'R': case 'r': case 'B': case 'b':
		return true;
	case 'W': t = 'T'; return true;
	case 'w': t = 't'; return true;
	case 'V': t = 'D'; return true;
	case 'v': t = 'd'; return true;
	default:
		return false;
	}
}

} // namespace

int main()
{
	std::vector<kallsyms_symbol> syms;
	uint64_t text_start = 0, end = ~0ULL;
	std::string line;
	std::vector<std::pair<uint64_t, std::string>> raw;
	while (std::getline(std::cin, line)) {
		char *e;
		uint64_t addr = strtoull(line.c_str(), &e, 16);
		if (e == line.c_str() || *e != ' ' || line.size() < (size_t)(e - line.c_str()) + 3)
			continue;
		char type = e[1];
		std::string name = e + 3;
		if (name == "_text")
			text_start = addr;
		if (name == "_end")
			end = addr;
		if (!wanted_type(type))
			continue;
		if (name.empty() || name[0] == '$' || name.compare(0, 2, ".L") == 0)
			continue;
		raw.push_back({addr, std::string(1, type) + short_name(name)});
	}
	for (auto &r : raw)
		if (r.first >= text_start && r.first <= end && r.second.size() > 1)
			syms.push_back({r.first, r.second});

	kallsyms_image img = kallsyms_compress(syms);
	std::printf("/* Generated from the image's symbols: do not edit. */\n");
	std::printf("\t.section .rodata.kallsyms,\"a\"\n\t.balign 8\n");
	std::printf("\t.globl symbol_addresses\nsymbol_addresses:\n");
	for (uint64_t a : img.addresses)
		std::printf("\t.quad 0x%llx\n", (unsigned long long)a);
	std::printf("\t.globl symbol_count\n\t.balign 8\nsymbol_count:\n\t.quad %zu\n", img.addresses.size());
	std::printf("\t.globl symbol_markers\n\t.balign 8\nsymbol_markers:\n");
	for (uint64_t m : img.markers)
		std::printf("\t.quad %llu\n", (unsigned long long)m);
	if (img.markers.empty())
		std::printf("\t.quad 0\n");
	std::printf("\t.globl symbol_names\nsymbol_names:\n");
	for (size_t i = 0; i < img.names.size(); i += 16) {
		std::printf("\t.byte ");
		for (size_t k = i; k < img.names.size() && k < i + 16; k++)
			std::printf("%s%u", k == i ? "" : ",", img.names[k]);
		std::printf("\n");
	}
	std::printf("\t.byte 0\n");
	std::printf("\t.globl token_table\ntoken_table:\n");
	for (size_t i = 0; i < img.token_table.size(); i += 16) {
		std::printf("\t.byte ");
		for (size_t k = i; k < img.token_table.size() && k < i + 16; k++)
			std::printf("%s%u", k == i ? "" : ",", img.token_table[k]);
		std::printf("\n");
	}
	std::printf("\t.globl token_index\n\t.balign 2\ntoken_index:\n");
	for (uint16_t t : img.token_index)
		std::printf("\t.short %u\n", t);
	std::printf("\t.section .note.GNU-stack,\"\",@progbits\n");
	return 0;
}
