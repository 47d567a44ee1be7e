#pragma once
// FAT name rules apart from any volume (namecheck.cc).
#include "vorix/bug.h"
#include "vorix/compiler.h"
#include "vorix/msdos_fs.h"
#include "vorix/nls.h"

struct fat_mount_options;

// 0 when the 11-byte name is in use in the directory, negative when not.
typedef int (*vfat_name_exists_fn)(void *ctx, const unsigned char *name);

__BEGIN_C
[[nodiscard]] int vfat_is_used_badchars(const wchar16_t *s, int len);
unsigned int vfat_striptail_len(unsigned int len, const unsigned char *name);
// User name to UTF-16 in outname, padded to whole slots; *longlen is the
// unit count of the name, *outlen with the padding.
[[nodiscard]] int xlate_to_uni(const unsigned char *name, int len, unsigned char *outname, int *longlen, int *outlen,
			       int escape, int utf8, nls_table *nls);
// The alias in name_res; result 1 when the name is stored as a short
// entry only, 0 when it needs long-name slots, or a negative errno.
[[nodiscard]] int vfat_create_shortname(nls_table *nls, const wchar16_t *uname, int ulen, unsigned char *name_res,
					unsigned char *lcase, unsigned short shortname, int numtail, unsigned long ticks,
					vfat_name_exists_fn exists, void *ctx);
[[nodiscard]] int msdos_format_name(const unsigned char *name, int len, unsigned char *res, fat_mount_options *opts);
__END_C
