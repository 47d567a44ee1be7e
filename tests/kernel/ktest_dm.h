#pragma once
// Mapped devices for the in-kernel tests: one target's table made live.
#include "vorix/device-mapper.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/string.h"
#include "drivers/md/dm.h"

// Loads a table of one `type` target over `len` sectors into md and makes
// it live (suspending md first); -EINVAL when the table's type is not
// `want_type`.
[[nodiscard]] inline int ktest_dm_bind(mapped_device *md, const char *type, sector_t len, unsigned want_type,
				       const char *target_params = "")
{
	dm_table *t;
	int r = dm_table_create(&t, FMODE_READ | FMODE_WRITE, 1, md);
	if (r)
		return r;
	char params[128];
	strlcpy(params, target_params, sizeof(params));
	r = dm_table_add_target(t, type, 0, len, params);
	if (!r)
		r = dm_table_set_type(t);
	if (!r)
		r = dm_table_complete(t);
	if (!r)
		r = dm_table_alloc_md_mempools(t);
	if (!r && dm_table_get_type(t) != want_type)
		r = -EINVAL;
	if (!r)
		dm_set_md_type(md, t);
	if (!r)
		r = dm_suspend(md, 0);
	if (r) {
		dm_table_destroy(t);
		return r;
	}
	dm_table *old = dm_swap_table(md, t);
	if (IS_ERR(old)) {
		dm_table_destroy(t);
		return (int)PTR_ERR(old);
	}
	if (old)
		dm_table_destroy(old);
	return dm_resume(md);
}
