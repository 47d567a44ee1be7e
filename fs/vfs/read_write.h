#pragma once
// Kernel entry points of the read and write calls.
#include "vorix/compiler.h"
#include "vorix/fs.h"
#include "vorix/generic_file_ops.h"
#include "vorix/uio.h"

#ifndef READ
#define READ 0
#define WRITE 1
#endif

__BEGIN_C
[[nodiscard]] int rw_verify_area(int read_write, file *f, loff_t *ppos, size_t count);
[[nodiscard]] ssize_t rw_copy_check_uvector(int type, const iovec *uvector, unsigned long nr_segs, unsigned long fast_segs,
			      iovec *fast_pointer, iovec **ret_pointer);
[[nodiscard]] ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos);
// What a vectored transfer of the type asks of its file, before its vector
// is read: -EBADF without the open mode, -EINVAL without the operations.
[[nodiscard]] int iov_file_check(int type, const file *f);
[[nodiscard]] ssize_t vfs_readv(file *f, const iovec *vec, unsigned long vlen, loff_t *pos);
[[nodiscard]] ssize_t vfs_writev(file *f, const iovec *vec, unsigned long vlen, loff_t *pos);
// A vectored transfer on a file already looked up: at *pos when given
// (f_pos untouched), else at the file's own position, which it moves.
[[nodiscard]] long iov_transfer(int type, file *f, const iovec *vec, unsigned long vlen, loff_t *pos);
loff_t vfs_llseek(file *f, loff_t offset, int origin);
loff_t generic_file_llseek_unlocked(file *f, loff_t offset, int origin);
[[nodiscard]] long do_splice_direct(file *in, loff_t *ppos, file *out, size_t len, unsigned int flags);
[[nodiscard]] long sys_read(unsigned int fd, char *buf, size_t count);
[[nodiscard]] long sys_write(unsigned int fd, const char *buf, size_t count);
__END_C
