// The mount options ext2 and ext3 share: the table and what each item
// does, under the file system's own bits.
#include "fs/ext_common/options.h"
#include "vorix/parser.h"
#include "vorix/printk.h"
#include "vorix/string.h"


namespace {

// Mount options are handled in two stages. ext_get_sb_block takes a leading sb= off the string,
// and ext_parse_common_option then handles one item per call. An item is matched against tokens,
// and the switch changes bits in the word v->mount_opt points to, using the masks the caller
// passes in ext_mount_bits. No state is kept here between calls, so when items conflict the later
// one wins.
enum {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
	Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_nocheck, Opt_debug, Opt_oldalloc, Opt_orlov, Opt_nobh,
	Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl, Opt_reservation, Opt_noreservation, Opt_err,
};

// Two spellings may share one value, as grpid and bsdgroups do. The row with the null pattern ends
// the table, and its Opt_err is what an unmatched item yields.
constinit const struct match_token tokens[] = {
	{Opt_bsd_df, "bsddf"},
	{Opt_minix_df, "minixdf"},
	{Opt_grpid, "grpid"},
	{Opt_grpid, "bsdgroups"},
	{Opt_nogrpid, "nogrpid"},
	{Opt_nogrpid, "sysvgroups"},
	{Opt_resgid, "resgid=%u"},
	{Opt_resuid, "resuid=%u"},
	{Opt_sb, "sb=%u"},
	{Opt_err_cont, "errors=continue"},
	{Opt_err_panic, "errors=panic"},
	{Opt_err_ro, "errors=remount-ro"},
	{Opt_nouid32, "nouid32"},
	{Opt_nocheck, "check=none"},
	{Opt_nocheck, "nocheck"},
	{Opt_debug, "debug"},
	{Opt_oldalloc, "oldalloc"},
	{Opt_orlov, "orlov"},
	{Opt_nobh, "nobh"},
	{Opt_user_xattr, "user_xattr"},
	{Opt_nouser_xattr, "nouser_xattr"},
	{Opt_acl, "acl"},
	{Opt_noacl, "noacl"},
	{Opt_reservation, "reservation"},
	{Opt_noreservation, "noreservation"},
	{Opt_err, nullptr},
};

// All three error bits are cleared before one is set, so errors=panic followed by errors=continue
// leaves errors_cont alone.
static void set_errors(const ext_mount_bits *b, unsigned long *opt, unsigned long bit)
{
	*opt &= ~(b->errors_cont | b->errors_ro | b->errors_panic);
	*opt |= bit;
}

} // namespace

// For "sb=8193,debug" this returns 8193 and leaves *data at "debug". On a failure *data stays
// where it was.
extern "C" unsigned long ext_get_sb_block(void **data, const char *name)
{
	char *options = (char *)*data;
	if (!options || strncmp(options, "sb=", 3) != 0)
		return 1;
	options += 3;
	char *end;
	// Base 0 also accepts hexadecimal and octal, so sb=0x2001 gives 8193 too.
	unsigned long sb_block = simple_strtoul(options, &end, 0);
	// No digits at all, or a stray character after them as in "sb=12k", is refused.
	if (end == options || (*end && *end != ',')) {
		printk("%s: Invalid sb specification: %s\n", name, (char *)*data);
		return 1;
	}
	if (*end == ',')
		end++;
	*data = (void *)end;
	return sb_block;
}

extern "C" int ext_parse_common_option(char *p, const ext_mount_bits *b, ext_mount_values *v)
{
	substring args[MAX_OPT_ARGS];
	int option;
	unsigned long *opt = v->mount_opt;
	switch (match_token(p, tokens, args)) {
	case Opt_bsd_df:
		*opt &= ~b->minix_df;
		break;
	case Opt_minix_df:
		*opt |= b->minix_df;
		break;
	case Opt_grpid:
		*opt |= b->grpid;
		break;
	case Opt_nogrpid:
		*opt &= ~b->grpid;
		break;
	case Opt_resuid:
		// match_int returns nonzero on failure, so the caller's id is written after a good
		// conversion and otherwise keeps its value.
		if (match_int(&args[0], &option))
			return 0;
		*v->resuid = option;
		break;
	case Opt_resgid:
		if (match_int(&args[0], &option))
			return 0;
		*v->resgid = option;
		break;
	case Opt_sb:
		// Read before parsing; nothing to do here.
		break;
	case Opt_err_panic:
		set_errors(b, opt, b->errors_panic);
		break;
	case Opt_err_ro:
		set_errors(b, opt, b->errors_ro);
		break;
	case Opt_err_cont:
		set_errors(b, opt, b->errors_cont);
		break;
	case Opt_nouid32:
		*opt |= b->no_uid32;
		break;
	case Opt_nocheck:
		*opt &= ~b->check;
		break;
	case Opt_debug:
		*opt |= b->debug;
		break;
	case Opt_oldalloc:
		*opt |= b->oldalloc;
		break;
	case Opt_orlov:
		*opt &= ~b->oldalloc;
		break;
	case Opt_nobh:
		*opt |= b->nobh;
		break;
	case Opt_user_xattr:
		*opt |= b->xattr_user;
		break;
	case Opt_nouser_xattr:
		*opt &= ~b->xattr_user;
		break;
	case Opt_acl:
	case Opt_noacl:
		// The item counts as recognised and changes no bit, so the result is still 1.
		printk("%s (no)acl options not supported\n", b->name);
		break;
	case Opt_reservation:
		*opt |= b->reservation;
		if (b->say_reservation)
			printk("reservations ON\n");
		break;
	case Opt_noreservation:
		*opt &= ~b->reservation;
		if (b->say_reservation)
			printk("reservations OFF\n");
		break;
	default:
		// The caller can then try the item against its own table.
		return -1;
	}
	return 1;
}
