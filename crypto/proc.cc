// /proc/crypto: every registered algorithm, in list order.
#include "crypto/internal.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/proc_fs.h"
#include "vorix/rwsem.h"
#include "vorix/seq_file.h"

// Prints the algorithm list through seq_file, one record per entry with a blank line after it. The
// read lock on crypto_alg_sem is taken in c_start and dropped in c_stop, so c_next and c_show
// follow the list without locking of their own. The proc entry is created at device initcall, and
// each open attaches the same iterator table.
static void *c_start(seq_file *, loff_t *pos) __acquires_shared(crypto_alg_sem)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}
static void *c_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }
// seq_file calls stop after start even when start returned null at the end of the list, so the
// unlock needs no condition.
static void c_stop(seq_file *, void *) __releases_shared(crypto_alg_sem) { up_read(&crypto_alg_sem); }

static int c_show(seq_file *m, void *p)
{
	crypto_alg *alg = list_entry((list_head *)p, crypto_alg, list);

	seq_printf(m, "name         : %s\n", alg->name);
	seq_printf(m, "driver       : %s\n", alg->driver_name);
	seq_printf(m, "module       : %s\n", alg->module ? alg->module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");

	// Tested before the kind's show hook, so a larval prints its raw flags and never reaches the
	// code that reads kind-specific fields.
	if (alg->flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->flags);
		goto out;
	}
	// A kind with a show hook writes its own type line and details; the switch below serves the
	// records without one and goes by their type bits.
	if (alg->type && alg->type->show) {
		alg->type->show(m, alg);
		goto out;
	}
	switch (alg->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->u.cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->u.cipher.cia_max_keysize);
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		// No digest algorithm without a kind record remains; the line
		// set is kept for one that a module might still register.
		seq_printf(m, "type         : digest\n");
		seq_printf(m, "blocksize    : %u\n", alg->blocksize);
		seq_printf(m, "digestsize   : %u\n", 0u);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
out:
	seq_putc(m, '\n');
	return 0;
}

static const seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

static int crypto_info_open(inode *, file *file) { return seq_open(file, &crypto_seq_ops); }

static constinit const file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

static int crypto_algapi_init(void)
{
	proc_create("crypto", 0, nullptr, &proc_crypto_ops);
	return 0;
}
device_initcall(crypto_algapi_init);
