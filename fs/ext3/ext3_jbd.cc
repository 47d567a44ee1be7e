// The journal glue: handles that carry the volume's error policy, and the
// buffer calls that report a journal failure where it happened.
#include "fs/ext3/ext3.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

extern "C" {

journal_handle *ext3_journal_start_sb(super_block *sb, int nblocks)
{
	// A volume that turned read-only (after an error) takes no new
	// changes; the journal's own abort says the same more loudly.
	if (sb->s_flags & MS_RDONLY)
		return ERR_PTR(-EROFS);
	journal *j = EXT3_SB(sb)->s_journal;
	if (is_journal_aborted(j)) {
		ext3_abort(sb, __func__, "Detected aborted journal");
		return ERR_PTR(-EROFS);
	}
	// The journal's own refusals (no memory, too many credits) are the
	// caller's to report: they say nothing about the volume's state.
	return journal_start(j, nblocks);
}

journal_handle *ext3_journal_start(struct inode *inode, int nblocks)
{
	return ext3_journal_start_sb(inode->i_sb, nblocks);
}

int __ext3_journal_stop(const char *where, journal_handle *handle)
{
	super_block *sb = handle->h_transaction->t_journal->j_private ?
				  (super_block *)handle->h_transaction->t_journal->j_private : nullptr;
	int err = handle->h_err;
	int rc = journal_stop(handle);
	if (!err)
		err = rc;
	if (err && sb)
		__ext3_std_error(sb, where, err);
	return err;
}

void ext3_journal_abort_handle(const char *caller, const char *err_fn, buffer_head *bh, journal_handle *handle,
			       int err)
{
	(void)bh;
	if (!handle->h_err)
		handle->h_err = err;
	// One line per handle: later failures of an aborted handle follow
	// from the first.
	if (is_handle_aborted(handle))
		return;
	char nbuf[16];
	printk("<3>%s: aborting transaction: %s in %s\n", caller, ext3_decode_error(nullptr, err, nbuf), err_fn);
	journal_abort_handle(handle);
}

int __ext3_journal_get_undo_access(const char *where, journal_handle *handle, buffer_head *bh)
{
	int err = journal_get_undo_access(handle, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int __ext3_journal_get_write_access(const char *where, journal_handle *handle, buffer_head *bh)
{
	int err = journal_get_write_access(handle, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int __ext3_journal_forget(const char *where, journal_handle *handle, buffer_head *bh)
{
	int err = journal_forget(handle, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int __ext3_journal_revoke(const char *where, journal_handle *handle, unsigned long blocknr, buffer_head *bh)
{
	int err = journal_revoke(handle, blocknr, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int __ext3_journal_get_create_access(const char *where, journal_handle *handle, buffer_head *bh)
{
	int err = journal_get_create_access(handle, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int __ext3_journal_dirty_metadata(const char *where, journal_handle *handle, buffer_head *bh)
{
	int err = journal_dirty_metadata(handle, bh);
	if (err)
		ext3_journal_abort_handle(where, __func__, bh, handle, err);
	return err;
}

int ext3_journal_dirty_data(journal_handle *handle, buffer_head *bh)
{
	int err = journal_dirty_data(handle, bh);
	if (err)
		ext3_journal_abort_handle(__func__, __func__, bh, handle, err);
	return err;
}

}	// extern "C"
