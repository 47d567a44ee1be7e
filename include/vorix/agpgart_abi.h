/*
 * Fixes the ioctl numbers and argument layouts user programs use to drive the AGP aperture through
 * a device node. Each record with pointer-sized or long fields exists twice, in a 64-bit and a
 * 32-bit form, and the size asserts pin both, since changing either breaks existing binaries.
 */
#pragma once
// The requests and records of /dev/agpgart, shared by the kernel and
// user programs.
#include "vorix/types.h"

#define AGPGART_MINOR 175

// Bits 16 to 29 hold the argument size, here 8 for a pointer, not the 56 bytes of agp_info_req.
#define AGPIOC_INFO 0x80084100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RELEASE 0x4102u
#define AGPIOC_SETUP 0x40084103u
#define AGPIOC_RESERVE 0x40084104u
#define AGPIOC_PROTECT 0x40084105u
#define AGPIOC_ALLOCATE 0xc0084106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND 0x40084108u
#define AGPIOC_UNBIND 0x40084109u
#define AGPIOC_CHIPSET_FLUSH 0x410au

struct agp_info_req {
	u16 major;
	u16 minor;
	u32 device_vendor;
	u32 mode_word;
	// Spells out the hole that aligns aperture_base to offset 16.
	u32 pad;
	u64 aperture_base;
	u64 aperture_mb;
	u64 total_pages;
	u64 system_pages;
	u64 used_pages;
};
static_assert(sizeof(agp_info_req) == 56);

struct agp_segment_req {
	s64 pg_start;
	u64 npages;
	s32 prot;
	u32 pad;
};
static_assert(sizeof(agp_segment_req) == 24);

struct agp_region_req {
	s32 pid;
	u32 pad;
	u64 segment_count;
	u64 segment_list;	/* user address of the segments */
};
static_assert(sizeof(agp_region_req) == 24);

struct agp_allocate_req {
	s32 key;
	u32 pad;
	u64 npages;
	u32 type;
	u32 physical;
};
static_assert(sizeof(agp_allocate_req) == 24);

struct agp_bind_req {
	s32 key;
	u32 pad;
	s64 pg_start;
};
static_assert(sizeof(agp_bind_req) == 16);

struct agp_unbind_req {
	s32 key;
	u32 ignored_word;
};
// Both fields are 32 bits wide, so 32-bit callers need no second layout, only AGPIOC_UNBIND32.
static_assert(sizeof(agp_unbind_req) == 8);

// The requests and records of 32-bit callers.
#define AGPIOC_INFO32 0x80044100u
// Same command as AGPIOC_SETUP with size 4 instead of 8, so the two numbers never collide.
#define AGPIOC_SETUP32 0x40044103u
#define AGPIOC_RESERVE32 0x40044104u
#define AGPIOC_PROTECT32 0x40044105u
#define AGPIOC_ALLOCATE32 0xc0044106u
#define AGPIOC_BIND32 0x40044108u
#define AGPIOC_UNBIND32 0x40044109u

struct agp_info_req32 {
	u16 major;
	u16 minor;
	u32 device_vendor;
	u32 mode_word;
	u32 aperture_base;
	u32 aperture_mb;
	u32 total_pages;
	u32 system_pages;
	u32 used_pages;
};
static_assert(sizeof(agp_info_req32) == 32);

// Array stride is 12 bytes here against 24 in agp_segment_req, so a segment list must be converted
// element by element.
struct agp_segment_req32 {
	s32 pg_start;
	u32 npages;
	s32 prot;
};
static_assert(sizeof(agp_segment_req32) == 12);

struct agp_region_req32 {
	s32 pid;
	u32 segment_count;
	u32 segment_list;
};
static_assert(sizeof(agp_region_req32) == 12);

struct agp_allocate_req32 {
	s32 key;
	u32 npages;
	u32 type;
	u32 physical;
};
static_assert(sizeof(agp_allocate_req32) == 16);

struct agp_bind_req32 {
	s32 key;
	s32 pg_start;
};
static_assert(sizeof(agp_bind_req32) == 8);
