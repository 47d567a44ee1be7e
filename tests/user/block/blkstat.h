#pragma once
// A block device's statistics as its sysfs stat file shows them.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// Field i (from 0) of a stat file: reads, merges, sectors, ticks, then writes.
static inline unsigned long stat_field(const char *path, int i)
{
	char buf[256] = "";
	unsigned long v[11] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return ~0ul;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0 || sscanf(buf, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4],
			      &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) != 11)
		return ~0ul;
	return v[i];
}
