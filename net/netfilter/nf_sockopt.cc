// Socket-option ranges answered by netfilter users, and the dispatch of
// the IP level's unknown options to them.
#include "vorix/netfilter.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/module.h"
#include "vorix/mutex.h"

extern "C" {

// Finds the handler for a socket option by family and number. Registration refuses ranges that
// overlap within a family, so a lookup has at most one answer. The lookup takes a module reference
// under nf_sockopt_mutex; the handler then runs without the mutex, and the reference is dropped
// after it returns. The compat calls follow the same path but prefer the handler's compat
// functions.
static LIST_HEAD(nf_sockopts);
static DEFINE_MUTEX(nf_sockopt_mutex);

// The upper ends are exclusive: 64 to 70 and 70 to 80 do not overlap, since 70 > 70 is false. An
// unused range of 0 to 0 overlaps no range of non-negative numbers.
static bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

int nf_register_sockopt(nf_sockopt_ops *reg)
{
	int ret = mutex_lock_interruptible(&nf_sockopt_mutex);
	if (ret)
		return ret;
	for (list_head *i = nf_sockopts.next; i != &nf_sockopts; i = i->next) {
		nf_sockopt_ops *ops = list_entry(i, nf_sockopt_ops, list);
		if (ops->pf == reg->pf &&
		    (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
		     overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
			mutex_unlock(&nf_sockopt_mutex);
			return -EBUSY;
		}
	}
	list_add(&reg->list, &nf_sockopts);
	mutex_unlock(&nf_sockopt_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(nf_sockopt_ops *reg)
{
	// Not interruptible, because a void function could not report that reg is still on the list.
	mutex_lock(&nf_sockopt_mutex);
	list_del(&reg->list);
	mutex_unlock(&nf_sockopt_mutex);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

// The range covering val, with its module held; an error pointer otherwise.
static nf_sockopt_ops *nf_sockopt_find(sock *, u8 pf, int val, int get)
{
	if (mutex_lock_interruptible(&nf_sockopt_mutex) != 0)
		return (nf_sockopt_ops *)ERR_PTR(-EINTR);
	nf_sockopt_ops *found = (nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
	for (list_head *i = nf_sockopts.next; i != &nf_sockopts; i = i->next) {
		nf_sockopt_ops *ops = list_entry(i, nf_sockopt_ops, list);
		if (ops->pf != pf)
			continue;
		if (!try_module_get(ops->owner))
			break;
		if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
			: (val >= ops->set_optmin && val < ops->set_optmax)) {
			found = ops;
			break;
		}
		// Only the range that is returned keeps its module reference.
		module_put(ops->owner);
	}
	mutex_unlock(&nf_sockopt_mutex);
	return found;
}

static int nf_sockopt(sock *sk, u8 pf, int val, char *opt, int *len, int get)
{
	nf_sockopt_ops *ops = nf_sockopt_find(sk, pf, val, get);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// Without the mutex a slow handler does not block other lookups. A get receives the pointer
	// len, so it can change the length, while a set receives only the value.
	int ret = get ? ops->get(sk, val, opt, len) : ops->set(sk, val, opt, (unsigned int)*len);
	module_put(ops->owner);
	return ret;
}

int nf_setsockopt(sock *sk, u8 pf, int val, char *opt, unsigned int len)
{
	// The shared path wants a pointer; the caller's own length stays as it is.
	int l = (int)len;
	return nf_sockopt(sk, pf, val, opt, &l, 0);
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(sock *sk, u8 pf, int val, char *opt, int *len) { return nf_sockopt(sk, pf, val, opt, len, 1); }
EXPORT_SYMBOL(nf_getsockopt);

static int compat_nf_sockopt(sock *sk, u8 pf, int val, char *opt, int *len, int get)
{
	nf_sockopt_ops *ops = nf_sockopt_find(sk, pf, val, get);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret;
	if (get)
		ret = ops->compat_get ? ops->compat_get(sk, val, opt, len) : ops->get(sk, val, opt, len);
	else
		ret = ops->compat_set ? ops->compat_set(sk, val, opt, (unsigned int)*len)
				      : ops->set(sk, val, opt, (unsigned int)*len);
	module_put(ops->owner);
	return ret;
}

int compat_nf_setsockopt(sock *sk, u8 pf, int val, char *opt, unsigned int len)
{
	int l = (int)len;
	return compat_nf_sockopt(sk, pf, val, opt, &l, 0);
}
EXPORT_SYMBOL(compat_nf_setsockopt);

int compat_nf_getsockopt(sock *sk, u8 pf, int val, char *opt, int *len)
{
	return compat_nf_sockopt(sk, pf, val, opt, len, 1);
}
EXPORT_SYMBOL(compat_nf_getsockopt);

} // extern "C"
