// md-sbminor DEV MINOR: rewrites the preferred minor recorded in DEV's 0.90
// superblock (with its checksum), for arrays whose recorded unit no md
// device can have. Layouts come from the kernel's headers.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <assert.h>
#include <stddef.h>
#include <unistd.h>
// The header is written for C++.
typedef struct mdp_disk mdp_disk;
typedef struct mdp_super mdp_super;
typedef struct mdp_superblock_1 mdp_superblock_1;
typedef struct bitmap_super bitmap_super;
#include "vorix/raid/md_p.h"

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int fd = open(argv[1], O_RDWR);
	if (fd < 0)
		return 1;
	off_t size = lseek(fd, 0, SEEK_END);
	off_t at = (size & ~(off_t)(MD_RESERVED_SECTORS * 512 - 1)) - MD_RESERVED_SECTORS * 512;
	static union {
		mdp_super sb;
		u32 w[MD_SB_WORDS];
	} u;
	if (at < 0 || pread(fd, &u, sizeof(u), at) != sizeof(u) || u.sb.md_magic != MD_SB_MAGIC)
		return 1;
	u.sb.md_minor = (u32)strtoul(argv[2], 0, 0);
	u.sb.sb_csum = 0;
	unsigned long long sum = 0;
	for (int i = 0; i < MD_SB_WORDS; i++)
		sum += u.w[i];
	u.sb.sb_csum = (u32)((sum & 0xffffffffU) + (sum >> 32));
	if (pwrite(fd, &u, sizeof(u), at) != sizeof(u) || fsync(fd))
		return 1;
	return close(fd) ? 1 : 0;
}
