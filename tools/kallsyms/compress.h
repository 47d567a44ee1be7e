#pragma once
// The kernel symbol table's name compression: every symbol's text (its
// type letter then its name) becomes a string of token numbers; the 256
// tokens are single characters and the most frequent pairs of tokens,
// merged until no code is left free.
#include <cstdint>
#include <string>
#include <vector>

struct kallsyms_symbol {
	uint64_t addr;
	std::string text;	/* type letter + name */
};

struct kallsyms_image {
	std::vector<uint64_t> addresses;
	std::vector<uint8_t> names;	/* per symbol: length, then token numbers */
	std::vector<uint64_t> markers;	/* offset of symbol 256 * i in names */
	std::vector<uint8_t> token_table;	/* 256 NUL-terminated tokens */
	std::vector<uint16_t> token_index;	/* offset of each token */
};

// Builds the tables of symbols (sorted by address by the caller).
kallsyms_image kallsyms_compress(const std::vector<kallsyms_symbol> &syms);
