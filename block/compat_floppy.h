#pragma once
// The floppy parameter records of 32-bit programs and their native forms:
// which native request each 32-bit one stands for, and the field-by-field
// conversion between the two records.
#include "vorix/types.h"

struct compat_floppy_field {
	u8 off32, len32, off, len;
};

// No record of either form is larger (the drive parameters, native).
constexpr unsigned COMPAT_FLOPPY_RECORD_MAX = 128;

struct compat_floppy_req {
	unsigned cmd32, cmd;
	bool in; // the record goes to the driver; else it comes back
	u8 size32, size;
	const compat_floppy_field *fields;
	u8 nr_fields;
};

// The table entry for a 32-bit request, or null for one it does not hold.
const compat_floppy_req *compat_floppy_lookup(unsigned cmd32);
// Fills the native record from the 32-bit one: longs and pointers are
// zero-extended. Bytes between fields are left as they were.
void compat_floppy_widen(const compat_floppy_req *r, const void *rec32, void *native);
// Fills the 32-bit record from the native one: longs keep their low half.
void compat_floppy_narrow(const compat_floppy_req *r, const void *native, void *rec32);

struct bdev;
// The 32-bit request CMD32 with its record at ARG, served by the disk
// driver's native ioctl: -EINVAL for a request the table lacks, -EFAULT
// for a record that cannot be read or written back, or the
// driver's answer (a "get" record is written back only on success).
[[nodiscard]] int compat_fd_ioctl(bdev *bd, unsigned mode, unsigned cmd32, u32 arg);
