// The standard sysctl handlers: text (integer and unsigned long vectors
// with bounds and unit conversions, strings) and binary.
//
// A text write stores its values one by one until the first that does not
// parse or that the conversion refuses; it fails with -EINVAL only when it
// stored nothing, so a partly valid write keeps its leading values.
#include "vorix/export.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

#define SYSCTL_HZ 1000
#define SYSCTL_USER_HZ 100
#define TMPBUFLEN 22
#define SYSCTL_MAX_INPUT 4095
#define INT_MAX_ 0x7fffffff
#define LONG_MAX_ 0x7fffffffffffffffL

namespace {

// Converts one parsed value to the stored form (write) or a stored value
// to the shown form (read). false refuses a written value.
struct int_conv {
	bool (*to_int)(bool neg, unsigned long v, int *out, const sysctl_table *t, int index);
	void (*from_int)(int v, bool *neg, unsigned long *out);
};

bool int_bounded(long v, const sysctl_table *t)
{
	const int *min = (const int *)t->extra1;
	const int *max = (const int *)t->extra2;
	if (min && v < *min)
		return false;
	if (max && v > *max)
		return false;
	return true;
}

bool plain_to_int(bool neg, unsigned long v, int *out, const sysctl_table *, int)
{
	if (v > (unsigned long)INT_MAX_ + (neg ? 1 : 0))
		return false;
	*out = neg ? (int)-(long)v : (int)v;
	return true;
}

bool minmax_to_int(bool neg, unsigned long v, int *out, const sysctl_table *t, int i)
{
	int x;
	if (!plain_to_int(neg, v, &x, t, i) || !int_bounded(x, t))
		return false;
	*out = x;
	return true;
}

bool jiffies_to_int(bool neg, unsigned long v, int *out, const sysctl_table *, int)
{
	if (v > (unsigned long)LONG_MAX_ / SYSCTL_HZ)
		return false;
	unsigned long j = v * SYSCTL_HZ;
	if (j > (unsigned long)INT_MAX_)
		return false;
	*out = neg ? -(int)j : (int)j;
	return true;
}

bool userhz_to_int(bool neg, unsigned long v, int *out, const sysctl_table *, int)
{
	if (v > (unsigned long)LONG_MAX_ / (SYSCTL_HZ / SYSCTL_USER_HZ))
		return false;
	unsigned long j = v * (SYSCTL_HZ / SYSCTL_USER_HZ);
	if (j > (unsigned long)INT_MAX_)
		return false;
	*out = neg ? -(int)j : (int)j;
	return true;
}

bool ms_to_int(bool neg, unsigned long v, int *out, const sysctl_table *, int)
{
	// One tick is one millisecond.
	if (v > (unsigned long)INT_MAX_)
		return false;
	*out = neg ? -(int)v : (int)v;
	return true;
}

void split(long x, bool *neg, unsigned long *out)
{
	*neg = x < 0;
	*out = x < 0 ? (unsigned long)-x : (unsigned long)x;
}
void plain_from_int(int v, bool *neg, unsigned long *out) { split(v, neg, out); }
void jiffies_from_int(int v, bool *neg, unsigned long *out) { split(v / SYSCTL_HZ, neg, out); }
void userhz_from_int(int v, bool *neg, unsigned long *out) { split(v / (SYSCTL_HZ / SYSCTL_USER_HZ), neg, out); }

constexpr int_conv plain_conv = {plain_to_int, plain_from_int};
constexpr int_conv minmax_conv = {minmax_to_int, plain_from_int};
constexpr int_conv jiffies_conv = {jiffies_to_int, jiffies_from_int};
constexpr int_conv userhz_conv = {userhz_to_int, userhz_from_int};
constexpr int_conv ms_conv = {ms_to_int, plain_from_int};

// The whole written text, NUL-terminated; null with *err set on failure.
char *copy_input(const void *buffer, size_t len, int *err)
{
	if (len > SYSCTL_MAX_INPUT)
		len = SYSCTL_MAX_INPUT;
	char *kbuf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!kbuf) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (copy_from_user(kbuf, buffer, len)) {
		kfree(kbuf);
		*err = -EFAULT;
		return nullptr;
	}
	kbuf[len] = 0;
	return kbuf;
}

// Parses the next number of a written vector: white space is skipped,
// then at most TMPBUFLEN - 2 characters are looked at. Returns 1 with *pp
// past the number, 0 at the end of the text, -EINVAL where the text holds
// no number; *pp is past the skipped white space in every case.
int next_value(const char **pp, const char *end, bool *neg, unsigned long *val)
{
	const char *p = *pp;
	while (p < end && isspace((unsigned char)*p))
		p++;
	*pp = p;
	if (p >= end)
		return 0;
	size_t left = (size_t)(end - p);
	char tok[TMPBUFLEN];
	size_t n = left < sizeof(tok) - 2 ? left : sizeof(tok) - 2;
	memcpy(tok, p, n);
	tok[n] = 0;
	const char *q = tok;
	*neg = false;
	if (*q == '-' && left > 1) {
		*neg = true;
		q++;
	}
	if (!isdigit((unsigned char)*q))
		return -EINVAL;
	char *numend;
	*val = simple_strtoul(q, &numend, 0);
	// A number cut off by the end of the copied characters counts as ended.
	size_t used = (size_t)(numend - tok);
	if (used < left && *numend && !isspace((unsigned char)*numend))
		return -EINVAL;
	*pp = p + used;
	return 1;
}

// The bytes of a write taken as consumed: up to p and the white space after it.
size_t consumed(const char *kbuf, const char *p, const char *end)
{
	while (p < end && isspace((unsigned char)*p))
		p++;
	return (size_t)(p - kbuf);
}

// Formats one value of a vector into out; returns its length.
int format_value(char *out, size_t size, bool first, bool neg, unsigned long v)
{
	return snprintf(out, size, "%s%s%lu", first ? "" : "\t", neg ? "-" : "", v);
}

int do_proc_dointvec(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		     const int_conv &conv)
{
	int *data = (int *)table->data;
	int vleft = table->maxlen / (int)sizeof(int);
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		int err = 0;
		char *kbuf = copy_input(buffer, *lenp, &err);
		if (!kbuf)
			return err;
		const char *p = kbuf, *end = kbuf + strlen(kbuf);
		int stored = 0;
		for (int i = 0; i < vleft; i++) {
			bool neg;
			unsigned long v;
			int x;
			if (next_value(&p, end, &neg, &v) <= 0 || !conv.to_int(neg, v, &x, table, i))
				break;
			data[i] = x;
			stored++;
		}
		size_t used = consumed(kbuf, p, end);
		kfree(kbuf);
		if (!stored)
			return -EINVAL;
		*lenp = used;
		*ppos += (loff_t)used;
		return 0;
	}
	// Values are formatted one at a time: the output stops where the
	// reader's buffer does.
	size_t left = *lenp, done = 0;
	char out[TMPBUFLEN + 2];
	for (int i = 0; i < vleft && left; i++) {
		bool neg;
		unsigned long v;
		conv.from_int(data[i], &neg, &v);
		size_t n = (size_t)format_value(out, sizeof(out), i == 0, neg, v);
		if (n > left)
			n = left;
		if (copy_to_user((char *)buffer + done, out, n))
			return -EFAULT;
		done += n;
		left -= n;
	}
	if (left && done) {
		if (copy_to_user((char *)buffer + done, "\n", 1))
			return -EFAULT;
		done++;
	}
	*lenp = done;
	*ppos += (loff_t)done;
	return 0;
}

int do_proc_doulongvec(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		       unsigned long convmul, unsigned long convdiv)
{
	unsigned long *data = (unsigned long *)table->data;
	const unsigned long *min = (const unsigned long *)table->extra1;
	const unsigned long *max = (const unsigned long *)table->extra2;
	int vleft = table->maxlen / (int)sizeof(unsigned long);
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		int err = 0;
		char *kbuf = copy_input(buffer, *lenp, &err);
		if (!kbuf)
			return err;
		const char *p = kbuf, *end = kbuf + strlen(kbuf);
		// A negative or out-of-bounds value keeps its slot unchanged but
		// is no error: the write goes on with the next value.
		int parsed = 0;
		for (int i = 0; i < vleft; i++) {
			bool neg;
			unsigned long v;
			if (next_value(&p, end, &neg, &v) <= 0)
				break;
			parsed++;
			if (neg)
				continue;
			v = v * convmul / convdiv;
			if ((min && v < min[i]) || (max && v > max[i]))
				continue;
			data[i] = v;
		}
		size_t used = consumed(kbuf, p, end);
		kfree(kbuf);
		if (!parsed)
			return -EINVAL;
		*lenp = used;
		*ppos += (loff_t)used;
		return 0;
	}
	size_t left = *lenp, done = 0;
	char out[TMPBUFLEN + 2];
	for (int i = 0; i < vleft && left; i++) {
		size_t n = (size_t)format_value(out, sizeof(out), i == 0, false, data[i] * convdiv / convmul);
		if (n > left)
			n = left;
		if (copy_to_user((char *)buffer + done, out, n))
			return -EFAULT;
		done += n;
		left -= n;
	}
	if (left && done) {
		if (copy_to_user((char *)buffer + done, "\n", 1))
			return -EFAULT;
		done++;
	}
	*lenp = done;
	*ppos += (loff_t)done;
	return 0;
}

} // namespace

extern "C" {
int proc_dostring(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = (char *)table->data;
	if (!data || !table->maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		size_t len = 0;
		const char *p = (const char *)buffer;
		char c;
		while (len < *lenp) {
			if (copy_from_user(&c, p++, 1))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			len++;
		}
		if (len >= (size_t)table->maxlen)
			len = (size_t)table->maxlen - 1;
		if (copy_from_user(data, buffer, len))
			return -EFAULT;
		data[len] = 0;
		*ppos += (loff_t)*lenp;
		return 0;
	}
	size_t len = strnlen(data, (size_t)table->maxlen);
	if ((size_t)*ppos > len) {
		*lenp = 0;
		return 0;
	}
	len -= (size_t)*ppos;
	if (len > *lenp)
		len = *lenp;
	if (len && copy_to_user(buffer, data + *ppos, len))
		return -EFAULT;
	if (len < *lenp) {
		if (copy_to_user((char *)buffer + len, "\n", 1))
			return -EFAULT;
		len++;
	}
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

int proc_dointvec(sysctl_table *t, int w, void *b, size_t *l, loff_t *p) { return do_proc_dointvec(t, w, b, l, p, plain_conv); }
int proc_dointvec_minmax(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_dointvec(t, w, b, l, p, minmax_conv);
}
int proc_dointvec_jiffies(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_dointvec(t, w, b, l, p, jiffies_conv);
}
int proc_dointvec_userhz_jiffies(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_dointvec(t, w, b, l, p, userhz_conv);
}
int proc_dointvec_ms_jiffies(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_dointvec(t, w, b, l, p, ms_conv);
}
int proc_doulongvec_minmax(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_doulongvec(t, w, b, l, p, 1, 1);
}
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *t, int w, void *b, size_t *l, loff_t *p)
{
	return do_proc_doulongvec(t, w, b, l, p, SYSCTL_HZ, 1000);
}

// Binary handlers: 0 continues with the default copy, 1 is done.
int sysctl_data(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t len;
		if (copy_from_user(&len, oldlenp, sizeof(len)))
			return -EFAULT;
		if (len) {
			if (len > (size_t)table->maxlen)
				len = (size_t)table->maxlen;
			if (copy_to_user(oldval, table->data, len))
				return -EFAULT;
			if (copy_to_user(oldlenp, &len, sizeof(len)))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		if (newlen > (size_t)table->maxlen)
			newlen = (size_t)table->maxlen;
		if (copy_from_user(table->data, newval, newlen))
			return -EFAULT;
	}
	return 1;
}

int sysctl_string(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t bufsize;
		if (copy_from_user(&bufsize, oldlenp, sizeof(bufsize)))
			return -EFAULT;
		if (bufsize) {
			size_t len = strnlen((const char *)table->data, (size_t)table->maxlen), copied = len;
			if (copied >= bufsize)
				copied = bufsize - 1;
			if (copy_to_user(oldval, table->data, copied) || copy_to_user((char *)oldval + copied, "", 1))
				return -EFAULT;
			if (copy_to_user(oldlenp, &len, sizeof(len)))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen;
		if (len > (size_t)table->maxlen)
			len = (size_t)table->maxlen;
		if (copy_from_user(table->data, newval, len))
			return -EFAULT;
		if (len == (size_t)table->maxlen)
			len--;
		((char *)table->data)[len] = 0;
	}
	return 1;
}

// With bounds, the checked copy is the one stored (1): copying the
// caller's buffer again would store whatever another of its threads wrote
// there after the check.
int sysctl_intvec(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (newval && newlen) {
		if (newlen % sizeof(int))
			return -EINVAL;
		if (!table->extra1 && !table->extra2)
			return 0;
		if (newlen > (size_t)table->maxlen)
			newlen = (size_t)table->maxlen;
		int *vals = (int *)kmalloc(newlen ? newlen : 1, GFP_KERNEL);
		if (!vals)
			return -ENOMEM;
		if (copy_from_user(vals, newval, newlen)) {
			kfree(vals);
			return -EFAULT;
		}
		const int *min = (const int *)table->extra1, *max = (const int *)table->extra2;
		for (size_t i = 0; i < newlen / sizeof(int); i++) {
			if ((min && vals[i] < min[i]) || (max && vals[i] > max[i])) {
				kfree(vals);
				return -EINVAL;
			}
		}
		if (!table->data || !newlen) {
			kfree(vals);
			return 0;
		}
		int rc = sysctl_data(table, oldval, oldlenp, nullptr, 0);
		if (rc >= 0)
			memcpy(table->data, vals, newlen);
		kfree(vals);
		return rc;
	}
	return 0;
}

static int sysctl_scaled(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
			 int scale)
{
	if (oldval && oldlenp) {
		size_t olen;
		if (copy_from_user(&olen, oldlenp, sizeof(olen)))
			return -EFAULT;
		if (olen) {
			if (olen < sizeof(int))
				return -EINVAL;
			int val = *(int *)table->data / scale;
			if (copy_to_user(oldval, &val, sizeof(int)))
				return -EFAULT;
			olen = sizeof(int);
			if (copy_to_user(oldlenp, &olen, sizeof(olen)))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		if (newlen != sizeof(int))
			return -EINVAL;
		int n;
		if (copy_from_user(&n, newval, sizeof(int)))
			return -EFAULT;
		// As the text form, a value whose ticks do not fit an int is
		// refused rather than stored wrapped.
		long ticks = (long)n * scale;
		if (ticks > INT_MAX_ || ticks < -(long)INT_MAX_ - 1)
			return -EINVAL;
		*(int *)table->data = (int)ticks;
	}
	return 1;
}

int sysctl_jiffies(sysctl_table *t, void *o, size_t *ol, void *n, size_t nl) { return sysctl_scaled(t, o, ol, n, nl, SYSCTL_HZ); }
int sysctl_ms_jiffies(sysctl_table *t, void *o, size_t *ol, void *n, size_t nl) { return sysctl_scaled(t, o, ol, n, nl, 1); }
}

// Tables registered by modules name these handlers.
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);
EXPORT_SYMBOL(proc_dostring);
