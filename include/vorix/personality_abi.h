#pragma once
// The personality(2) value as user space passes it: the number in the low
// byte, the flag bits above it. Shared by the kernel and user programs.

#define PER_DEFAULT 0x0000
#define PER_MASK 0x00ff
#define ADDR_NO_RANDOMIZE 0x0040000
#define MMAP_PAGE_ZERO 0x0100000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define READ_IMPLIES_EXEC 0x0400000
#define ADDR_LIMIT_32BIT 0x0800000
#define SHORT_INODE 0x1000000
#define WHOLE_SECONDS 0x2000000
#define STICKY_TIMEOUTS 0x4000000
#define ADDR_LIMIT_3GB 0x8000000
#define PERSONALITY_QUERY 0xffffffffUL
