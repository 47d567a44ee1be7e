#pragma once
// File operations a file system's table can take as they are: read and
// write by way of its asynchronous methods, and the open that refuses a
// large file to a caller without O_LARGEFILE.
#include "vorix/compiler.h"
#include "vorix/fs.h"

__BEGIN_C
ssize_t do_sync_read(file *filp, char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(file *filp, const char *buf, size_t len, loff_t *ppos);
[[nodiscard]] int generic_file_open(inode *ino, file *filp);
__END_C
