#pragma once
// The record getdents64 fills in, as user programs see it. Plain C:
// shared with the guest test programs.

struct user_dirent64 {
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

