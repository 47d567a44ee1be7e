#pragma once
// The interface a text-search engine (brought by a loadable module) works
// through: it pulls blocks of the searched text through get_next_block and
// reports the first match relative to the first byte, or UINT_MAX.
#include "vorix/types.h"

struct ts_config;

struct ts_state {
	unsigned int offset;
	char cb[48] __attribute__((aligned(8)));
};

struct ts_ops {
	const char *name;
	unsigned int (*find)(ts_config *conf, ts_state *state);
};

struct ts_config {
	const ts_ops *ops;
	// Given the bytes consumed so far: the next block and its length, 0 at the end.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, ts_config *conf, ts_state *state);
	void (*finish)(ts_config *conf, ts_state *state);
	void *engine_private;
};

#define UINT_MAX_TS 0xffffffffu
