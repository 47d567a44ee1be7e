// ext3's mount options: the table and what each item does to the bits.
#include "fs/ext3/options.h"
#include "fs/ext_common/options.h"
#include "vorix/parser.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Reads a comma-separated mount option string into the caller's ext3_mount_args.
// ext3_parse_options offers each item first to the parser shared with ext2, which sets bits
// through ext3_mount_bits, and looks up what that parser does not know in the tokens table. The
// switch then sets or clears mount bits or stores a number, and some items are accepted or refused
// depending on whether this is a remount. Parsing stops at the first item refused.
enum {
	Opt_noload, Opt_bh, Opt_commit, Opt_journal_update, Opt_journal_inum, Opt_journal_dev, Opt_abort,
	Opt_data_journal, Opt_data_ordered, Opt_data_writeback, Opt_data_err_abort, Opt_data_err_ignore,
	Opt_jquota, Opt_quota, Opt_ignore, Opt_barrier, Opt_resize, Opt_err,
};

// ext3's own items; those ext2 reads too are in the common table.
static constinit const struct match_token tokens[] = {
	{Opt_noload, "noload"},
	{Opt_bh, "bh"},
	{Opt_commit, "commit=%u"},
	{Opt_journal_update, "journal=update"},
	{Opt_journal_inum, "journal=%u"},
	{Opt_journal_dev, "journal_dev=%u"},
	{Opt_abort, "abort"},
	{Opt_data_journal, "data=journal"},
	{Opt_data_ordered, "data=ordered"},
	{Opt_data_writeback, "data=writeback"},
	{Opt_data_err_abort, "data_err=abort"},
	{Opt_data_err_ignore, "data_err=ignore"},
	{Opt_jquota, "usrjquota="},
	{Opt_jquota, "usrjquota=%s"},
	{Opt_jquota, "grpjquota="},
	{Opt_jquota, "grpjquota=%s"},
	{Opt_jquota, "jqfmt=vfsold"},
	{Opt_jquota, "jqfmt=vfsv0"},
	{Opt_quota, "quota"},
	{Opt_quota, "usrquota"},
	{Opt_quota, "grpquota"},
	{Opt_ignore, "noquota"},
	{Opt_barrier, "barrier=%u"},
	{Opt_resize, "resize=%u"},
	{Opt_resize, "resize"},
	{Opt_err, nullptr},
};

// Gives the common parser ext3's own bit for each shared option, so that the same code can serve
// file systems whose bits differ.
constinit const ext_mount_bits ext3_mount_bits = {
	.name = "EXT3",
	.minix_df = EXT3_MOUNT_MINIX_DF,
	.grpid = EXT3_MOUNT_GRPID,
	.errors_cont = EXT3_MOUNT_ERRORS_CONT,
	.errors_ro = EXT3_MOUNT_ERRORS_RO,
	.errors_panic = EXT3_MOUNT_ERRORS_PANIC,
	.no_uid32 = EXT3_MOUNT_NO_UID32,
	.check = EXT3_MOUNT_CHECK,
	.debug = EXT3_MOUNT_DEBUG,
	.oldalloc = EXT3_MOUNT_OLDALLOC,
	.xattr_user = EXT3_MOUNT_XATTR_USER,
	.reservation = EXT3_MOUNT_RESERVATION,
	.nobh = EXT3_MOUNT_NOBH,
	.say_reservation = false,
};

// The data mode is one field under a mask, so it is compared as a whole and not bit by bit.
static const char *data_mode_name(unsigned long mode)
{
	switch (mode & EXT3_MOUNT_DATA_FLAGS) {
	case EXT3_MOUNT_JOURNAL_DATA:
		return "journal";
	case EXT3_MOUNT_ORDERED_DATA:
		return "ordered";
	case EXT3_MOUNT_WRITEBACK_DATA:
		return "writeback";
	}
	return "unknown";
}

// Returns 1 when all items were accepted and 0 at the first bad one; items before that have
// already changed *a. strsep cuts up the options string in place, so the caller's text does not
// survive.
extern "C" int ext3_parse_options(char *options, ext3_mount_args *a, int is_remount)
{
	char *p;
	substring args[MAX_OPT_ARGS];
	int option;

	if (!options)
		return 1;
	while ((p = strsep(&options, ",")) != nullptr) {
		// Empty items, as in "abort,,bh", are skipped.
		if (!*p)
			continue;
		ext_mount_values v = {.mount_opt = &a->mount_opt, .resuid = &a->resuid, .resgid = &a->resgid};
		// 0 means the item was known but refused, a positive value that it is done, and a negative
		// one that it is left to ext3's own table.
		int common = ext_parse_common_option(p, &ext3_mount_bits, &v);
		if (common == 0)
			return 0;
		if (common > 0)
			continue;
		// Cleared for each item, so that a pattern without a value leaves from null; the resize
		// case relies on that.
		args[0] = {};
		int token = match_token(p, tokens, args);
		unsigned long data_opt = 0;
		switch (token) {
		case Opt_noload:
			a->mount_opt |= EXT3_MOUNT_NOLOAD;
			break;
		case Opt_bh:
			a->mount_opt &= ~EXT3_MOUNT_NOBH;
			break;
		case Opt_commit:
			if (match_int(&args[0], &option) || option < 0)
				return 0;
			// commit=0 asks for the default, 5.
			a->commit_interval = option ? option : 5;
			break;
		case Opt_journal_update:
		case Opt_journal_inum:
		case Opt_journal_dev:
			// Which journal to use is settled at the first mount, so all three items are refused
			// on a remount.
			if (is_remount) {
				printk("<3>EXT3-fs: cannot specify journal on remount\n");
				return 0;
			}
			if (token == Opt_journal_update) {
				a->mount_opt |= EXT3_MOUNT_UPDATE_JOURNAL;
				break;
			}
			if (match_int(&args[0], &option))
				return 0;
			if (token == Opt_journal_inum)
				a->journal_inum = (unsigned)option;
			else
				a->journal_devnum = (unsigned)option;
			break;
		case Opt_abort:
			a->mount_opt |= EXT3_MOUNT_ABORT;
			break;
		case Opt_data_journal:
			data_opt = EXT3_MOUNT_JOURNAL_DATA;
			goto datacheck;
		case Opt_data_ordered:
			data_opt = EXT3_MOUNT_ORDERED_DATA;
			goto datacheck;
		case Opt_data_writeback:
			data_opt = EXT3_MOUNT_WRITEBACK_DATA;
		datacheck:
			// A remount may repeat the current mode but not change it. On a first mount the whole
			// field is cleared before the new mode goes in, so the last item wins:
			// "data=journal,data=writeback" ends as writeback.
			if (is_remount) {
				if ((a->mount_opt & EXT3_MOUNT_DATA_FLAGS) != data_opt) {
					printk("<3>EXT3-fs: cannot change data mode on remount\n");
					printk("<3>EXT3-fs: Cannot change data mode on remount from %s to %s\n",
					       data_mode_name(a->mount_opt), data_mode_name(data_opt));
					return 0;
				}
			} else {
				a->mount_opt = (a->mount_opt & ~EXT3_MOUNT_DATA_FLAGS) | data_opt;
			}
			break;
		case Opt_data_err_abort:
			a->mount_opt |= EXT3_MOUNT_DATA_ERR_ABORT;
			break;
		case Opt_data_err_ignore:
			a->mount_opt &= ~EXT3_MOUNT_DATA_ERR_ABORT;
			break;
		case Opt_jquota:
			// Quota items only log a message and do not fail the mount.
			printk("<3>EXT3-fs: journaled quota options not supported.\n");
			break;
		case Opt_quota:
			printk("<3>EXT3-fs: quota options not supported.\n");
			break;
		case Opt_ignore:
			break;
		case Opt_barrier:
			// Any value but 0 turns barriers on, so barrier=2 does the same as barrier=1.
			if (match_int(&args[0], &option))
				return 0;
			if (option)
				a->mount_opt |= EXT3_MOUNT_BARRIER;
			else
				a->mount_opt &= ~EXT3_MOUNT_BARRIER;
			break;
		case Opt_resize:
			// A bare "resize" is in the table but carries no number, so it is refused even on a
			// remount, as is resize=0.
			if (!is_remount) {
				printk("EXT3-fs: resize option only available for remount\n");
				return 0;
			}
			// The new block count comes as "resize=N".
			if (args[0].from && match_int(&args[0], &option) == 0 && option > 0)
				a->n_blocks_count = (unsigned)option;
			else
				return 0;
			break;
		// Opt_err, the entry that ends the table, arrives here. An item such as "commit" with no
		// value fits no pattern and so ends up here too.
		default:
			printk("<3>EXT3-fs: Unrecognized mount option \"%s\" or missing value\n", p);
			return 0;
		}
	}
	return 1;
}
