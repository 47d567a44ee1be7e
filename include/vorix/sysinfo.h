#pragma once
// The system summary record of the sysinfo call (user-visible layout).
#include "vorix/types.h"

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
};
static_assert(sizeof(sysinfo) == 112);
static_assert(__builtin_offsetof(sysinfo, totalram) == 32);
static_assert(__builtin_offsetof(sysinfo, procs) == 80);
static_assert(__builtin_offsetof(sysinfo, totalhigh) == 88);
static_assert(__builtin_offsetof(sysinfo, mem_unit) == 104);
