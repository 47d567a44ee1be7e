#pragma once
// What user space sees of FAT: the directory-listing and attribute
// ioctls and the record the listing ioctls fill (two per call).
#include <stdint.h>

#define VFAT_IOCTL_READDIR_BOTH 0x82307201
#define VFAT_IOCTL_READDIR_SHORT 0x82307202
#define VFAT_IOCTL32_READDIR_BOTH 0x82187201
#define VFAT_IOCTL32_READDIR_SHORT 0x82187202
#define FAT_IOCTL_GET_ATTRIBUTES 0x80047210
#define FAT_IOCTL_SET_ATTRIBUTES 0x40047211

#define FAT_ATTR_RO 0x01
#define FAT_ATTR_HIDDEN 0x02
#define FAT_ATTR_SYS 0x04
#define FAT_ATTR_VOLUME 0x08
#define FAT_ATTR_DIR 0x10
#define FAT_ATTR_ARCH 0x20

struct __fat_dirent {
	long d_ino;
	long d_off;
	unsigned short d_reclen;
	char d_name[256];
};

struct compat_dirent {
	uint32_t d_ino;
	int32_t d_off;
	unsigned short d_reclen;
	char d_name[256];
};
