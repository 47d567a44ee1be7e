// Name compression of the kernel symbol table (see compress.h).
#include "compress.h"
#include <array>
#include <cstring>

// Compresses symbol texts by repeated pair merging, then lays out the lookup tables. Texts start
// as plain bytes; each code no text uses then takes the commonest adjacent pair, replaced
// everywhere before the next count. Tokens hold their full expansion, so decoding needs no
// recursion.
kallsyms_image kallsyms_compress(const std::vector<kallsyms_symbol> &syms)
{
	std::array<std::string, 256> tokens;
	std::array<bool, 256> used{};
	std::vector<std::vector<uint8_t>> coded(syms.size());
	for (size_t i = 0; i < syms.size(); i++) {
		for (unsigned char c : syms[i].text) {
			coded[i].push_back(c);
			used[c] = true;
		}
	}
	for (int c = 0; c < 256; c++)
		if (used[c])
			tokens[c] = std::string(1, (char)c);

	// Each free code takes the most frequent adjacent pair; a pair that
	// occurs once saves nothing.
	std::vector<uint32_t> counts(65536);
	for (int code = 0; code < 256; code++) {
		if (used[code])
			continue;
		std::fill(counts.begin(), counts.end(), 0);
		for (auto &s : coded)
			for (size_t k = 0; k + 1 < s.size(); k++)
				counts[(size_t)s[k] << 8 | s[k + 1]]++;
		size_t best = 0;
		// The strict comparison gives ties to the lowest pair value.
		for (size_t p = 1; p < counts.size(); p++)
			if (counts[p] > counts[best])
				best = p;
		if (counts[best] < 2)
			break;
		uint8_t a = (uint8_t)(best >> 8), b = (uint8_t)best;
		tokens[code] = tokens[a] + tokens[b];
		used[code] = true;
		for (auto &s : coded) {
			// Compacts in place, as w never passes r: with pair "ab", "abcab" shrinks from five
			// codes to three.
			size_t w = 0;
			for (size_t r = 0; r < s.size(); r++) {
				if (r + 1 < s.size() && s[r] == a && s[r + 1] == b) {
					s[w++] = (uint8_t)code;
					r++;
				} else {
					s[w++] = s[r];
				}
			}
			s.resize(w);
		}
	}

	kallsyms_image img;
	for (size_t i = 0; i < syms.size(); i++) {
		// Symbol 300 is reached from markers[1] by skipping 44 length-prefixed entries.
		if (i % 256 == 0)
			img.markers.push_back(img.names.size());
		img.addresses.push_back(syms[i].addr);
		img.names.push_back((uint8_t)coded[i].size());
		img.names.insert(img.names.end(), coded[i].begin(), coded[i].end());
	}
	// Codes left unused still get an empty token, keeping token_index at 256 entries.
	for (int c = 0; c < 256; c++) {
		img.token_index.push_back((uint16_t)img.token_table.size());
		img.token_table.insert(img.token_table.end(), tokens[c].begin(), tokens[c].end());
		img.token_table.push_back(0);
	}
	return img;
}
