// Registration of algorithms, templates and instances; spawns; the
// helpers that algorithms share.
#include "crypto/internal.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

static LIST_HEAD(crypto_template_list);

#define next_spawn(pos) list_entry((pos)->list.next, crypto_spawn, list)

static int crypto_check_alg(crypto_alg *alg)
{
	if (alg->alignmask & (alg->alignmask + 1))
		return -EINVAL;
	if (alg->blocksize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;
	if (alg->priority < 0)
		return -EINVAL;
	if (!alg->driver_name[0]) {
		if (strlen(alg->name) + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		snprintf(alg->driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->name);
	}
	return 0;
}

static void crypto_destroy_instance(crypto_alg *alg)
{
	crypto_instance *inst = (crypto_instance *)alg;
	crypto_template *tmpl = inst->tmpl;

	tmpl->free(inst);
	module_put(tmpl->module);
}

static list_head *crypto_more_spawns(crypto_alg *alg, list_head *stack, list_head *top, list_head *secondary)
{
	crypto_spawn *spawn = list_first_entry(stack, crypto_spawn, list);
	crypto_spawn *n = list_is_last(&spawn->list, stack) ? nullptr : next_spawn(spawn);

	if (spawn->alg && n && &n->list != stack && !n->alg) {
		if (list_is_last(&n->list, stack))
			n->alg = alg;
		else
			n->alg = &next_spawn(n)->inst->alg;
	}
	list_move(&spawn->list, secondary);
	return n ? &n->inst->alg.users : top;
}

static void crypto_remove_spawn(crypto_spawn *spawn, list_head *list)
{
	crypto_instance *inst = spawn->inst;
	crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.flags |= CRYPTO_ALG_DEAD;
	if (hlist_unhashed(&inst->list))
		return;
	if (!tmpl || !try_module_get(tmpl->module))
		return;
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.list, list);
	hlist_del(&inst->list);
	inst->alg.destroy = crypto_destroy_instance;
	BUG_ON(!list_empty(&inst->alg.users));
}

// Cuts every spawn built on alg (those that nalg can stand in for, when
// given) and queues the instances that die with them on list; the
// write lock is held.
extern "C" void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg)
{
	u32 new_type = (nalg ?: alg)->flags;
	crypto_spawn *spawn, *n;
	LIST_HEAD(secondary);
	LIST_HEAD(top);
	LIST_HEAD(stack);
	list_head *spawns = &top;

	list_for_each_entry_safe(spawn, n, &alg->users, list) {
		if ((spawn->alg->flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	do {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, crypto_spawn, list);
			list_move(&spawn->list, &stack);
			if (&spawn->inst->alg == nalg)
				break;
			spawn->alg = nullptr;
			spawns = &spawn->inst->alg.users;
		}
	} while (!list_empty(&stack) && (spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->users);
		else
			crypto_remove_spawn(spawn, list);
	}
}
EXPORT_SYMBOL_GPL(crypto_remove_spawns);

static crypto_larval *__crypto_register_alg(crypto_alg *alg)
{
	crypto_alg *q;
	crypto_larval *larval;
	int ret = -EAGAIN;

	if (crypto_is_dead(alg))
		goto err;
	INIT_LIST_HEAD(&alg->users);
	alg->flags &= ~CRYPTO_ALG_TESTED;
	ret = -EEXIST;
	atomic_set(&alg->refcnt, 1);
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg)
			goto err;
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->driver_name, q->driver_name))
				goto err;
			continue;
		}
		if (!strcmp(q->driver_name, alg->name) || !strcmp(q->name, alg->driver_name))
			goto err;
	}

	larval = crypto_larval_alloc(alg->name, alg->flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		goto out;
	ret = -ENOENT;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult)
		goto free_larval;
	atomic_set(&larval->alg.refcnt, 1);
	memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.priority = alg->priority;

	list_add(&alg->list, &crypto_alg_list);
	list_add(&larval->alg.list, &crypto_alg_list);
out:
	return larval;

free_larval:
	kfree(larval);
err:
	larval = (crypto_larval *)ERR_PTR(ret);
	goto out;
}

static void crypto_remove_final_list(list_head *list)
{
	crypto_alg *alg, *n;

	list_for_each_entry_safe(alg, n, list, list) {
		list_del_init(&alg->list);
		crypto_mod_put(alg);
	}
}

extern "C" void crypto_remove_final(list_head *list) { crypto_remove_final_list(list); }
EXPORT_SYMBOL_GPL(crypto_remove_final);

extern "C" void crypto_alg_tested(const char *name, int err)
{
	crypto_larval *test;
	crypto_alg *alg, *q;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		test = (crypto_larval *)q;
		if (!strcmp(q->driver_name, name))
			goto found;
	}
	printk(KERN_ERR "alg: Unexpected test result for %s: %d\n", name, err);
	goto unlock;

found:
	q->flags |= CRYPTO_ALG_DEAD;
	alg = test->adult;
	if (err || list_empty(&alg->list))
		goto complete;

	alg->flags |= CRYPTO_ALG_TESTED;
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg || crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			crypto_larval *larval = (crypto_larval *)q;

			if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
				continue;
			if (larval->adult)
				continue;
			if ((q->flags ^ alg->flags) & larval->mask)
				continue;
			if (!crypto_mod_get(alg))
				continue;
			larval->adult = alg;
			complete_all(&larval->completion);
			continue;
		}
		if (strcmp(alg->name, q->name))
			continue;
		if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
			continue;
		crypto_remove_spawns(q, &list, alg);
	}

complete:
	complete_all(&test->completion);
unlock:
	up_write(&crypto_alg_sem);
	crypto_remove_final_list(&list);
}
EXPORT_SYMBOL_GPL(crypto_alg_tested);

static void crypto_wait_for_test(crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);

	if (err != NOTIFY_STOP) {
		if (WARN_ON(err != NOTIFY_DONE))
			goto out;
		crypto_alg_tested(larval->alg.driver_name, 0);
	}
	err = wait_for_completion_interruptible(&larval->completion);
	WARN_ON(err);
out:
	crypto_larval_kill(&larval->alg);
}

extern "C" int crypto_register_alg(crypto_alg *alg)
{
	int err = crypto_check_alg(alg);

	if (err)
		return err;
	down_write(&crypto_alg_sem);
	crypto_larval *larval = __crypto_register_alg(alg);
	up_write(&crypto_alg_sem);
	if (IS_ERR(larval))
		return PTR_ERR(larval);
	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_alg);

static int crypto_remove_alg(crypto_alg *alg, list_head *list)
{
	if (unlikely(list_empty(&alg->list)))
		return -ENOENT;
	alg->flags |= CRYPTO_ALG_DEAD;
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

extern "C" int crypto_unregister_alg(crypto_alg *alg)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	int ret = alg->list.next && alg->list.prev ? crypto_remove_alg(alg, &list) : -ENOENT;
	up_write(&crypto_alg_sem);
	if (ret)
		return ret;

	BUG_ON(atomic_read(&alg->refcnt) != 1);
	if (alg->destroy)
		alg->destroy(alg);
	crypto_remove_final_list(&list);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_alg);

extern "C" int crypto_register_template(crypto_template *tmpl)
{
	crypto_template *q;
	int err = -EEXIST;

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			goto out;
	}
	list_add(&tmpl->list, &crypto_template_list);
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_REGISTER, tmpl);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_register_template);

extern "C" void crypto_unregister_template(crypto_template *tmpl)
{
	crypto_instance *inst;
	hlist_node *n;
	LIST_HEAD(users);

	down_write(&crypto_alg_sem);
	BUG_ON(list_empty(&tmpl->list));
	list_del_init(&tmpl->list);
	for (hlist_node *p = tmpl->instances.first; p; p = p->next) {
		inst = hlist_entry(p, crypto_instance, list);
		int err = crypto_remove_alg(&inst->alg, &users);
		BUG_ON(err);
	}
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	up_write(&crypto_alg_sem);

	for (hlist_node *p = tmpl->instances.first; p; p = n) {
		n = p->next;
		inst = hlist_entry(p, crypto_instance, list);
		BUG_ON(atomic_read(&inst->alg.refcnt) != 1);
		hlist_del(&inst->list);
		tmpl->free(inst);
	}
	crypto_remove_final_list(&users);
}
EXPORT_SYMBOL_GPL(crypto_unregister_template);

static crypto_template *__crypto_lookup_template(const char *name)
{
	crypto_template *q, *tmpl = nullptr;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!try_module_get(q->module)))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

extern "C" crypto_template *crypto_lookup_template(const char *name)
{
	crypto_template *tmpl = __crypto_lookup_template(name);

	if (tmpl)
		return tmpl;
	request_module("%s", name);
	return __crypto_lookup_template(name);
}
EXPORT_SYMBOL_GPL(crypto_lookup_template);

extern "C" int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
	int err = crypto_check_alg(&inst->alg);

	if (err)
		return err;
	inst->alg.module = tmpl->module;

	down_write(&crypto_alg_sem);
	crypto_larval *larval = __crypto_register_alg(&inst->alg);
	if (!IS_ERR(larval)) {
		hlist_add_head(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
	}
	up_write(&crypto_alg_sem);

	if (IS_ERR(larval))
		return PTR_ERR(larval);
	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_instance);

extern "C" int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask)
{
	int err = -EAGAIN;

	spawn->inst = inst;
	spawn->mask = mask;
	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->users);
		spawn->alg = alg;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_init_spawn);

extern "C" int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst,
				  const crypto_type *frontend)
{
	if ((alg->flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL_GPL(crypto_init_spawn2);

extern "C" void crypto_drop_spawn(crypto_spawn *spawn)
{
	if (!spawn->alg)
		return;
	down_write(&crypto_alg_sem);
	list_del(&spawn->list);
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL_GPL(crypto_drop_spawn);

extern "C" crypto_alg *crypto_spawn_alg(crypto_spawn *spawn)
{
	crypto_alg *alg, *alg2;

	down_read(&crypto_alg_sem);
	alg = spawn->alg;
	alg2 = alg;
	if (alg2)
		alg2 = crypto_mod_get(alg2);
	up_read(&crypto_alg_sem);

	if (!alg2) {
		if (alg)
			crypto_shoot_alg(alg);
		return (crypto_alg *)ERR_PTR(-EAGAIN);
	}
	return alg;
}

extern "C" crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_spawn_alg(spawn);
	crypto_tfm *tfm;

	if (IS_ERR(alg))
		return (crypto_tfm *)alg;
	tfm = (crypto_tfm *)ERR_PTR(-EINVAL);
	if (unlikely((alg->flags ^ type) & mask))
		goto out_put_alg;
	tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		goto out_put_alg;
	return tfm;

out_put_alg:
	crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm);

extern "C" void *crypto_spawn_tfm2(crypto_spawn *spawn)
{
	crypto_alg *alg = crypto_spawn_alg(spawn);

	if (IS_ERR(alg))
		return alg;
	void *tfm = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm2);

extern "C" crypto_attr_type *crypto_get_attr_type(crypto_attr **tb)
{
	crypto_attr *rta = tb[0];

	if (!rta)
		return (crypto_attr_type *)ERR_PTR(-ENOENT);
	if (CRYPTO_ATTR_PAYLOAD(rta) < (int)sizeof(crypto_attr_type))
		return (crypto_attr_type *)ERR_PTR(-EINVAL);
	if (rta->type != CRYPTOA_TYPE)
		return (crypto_attr_type *)ERR_PTR(-EINVAL);
	return (crypto_attr_type *)CRYPTO_ATTR_DATA(rta);
}
EXPORT_SYMBOL_GPL(crypto_get_attr_type);

extern "C" int crypto_check_attr_type(crypto_attr **tb, u32 type)
{
	crypto_attr_type *algt = crypto_get_attr_type(tb);

	if (IS_ERR(algt))
		return PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_check_attr_type);

extern "C" const char *crypto_attr_alg_name(crypto_attr *rta)
{
	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (CRYPTO_ATTR_PAYLOAD(rta) < (int)sizeof(crypto_attr_name))
		return (const char *)ERR_PTR(-EINVAL);
	if (rta->type != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	crypto_attr_name *alga = (crypto_attr_name *)CRYPTO_ATTR_DATA(rta);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}
EXPORT_SYMBOL_GPL(crypto_attr_alg_name);

extern "C" crypto_alg *crypto_attr_alg2(crypto_attr *rta, const crypto_type *frontend, u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);

	if (IS_ERR(name))
		return (crypto_alg *)name;
	return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_attr_alg2);

extern "C" int crypto_attr_u32(crypto_attr *rta, u32 *num)
{
	if (!rta)
		return -ENOENT;
	if (CRYPTO_ATTR_PAYLOAD(rta) < (int)sizeof(crypto_attr_num))
		return -EINVAL;
	if (rta->type != CRYPTOA_U32)
		return -EINVAL;
	*num = ((crypto_attr_num *)CRYPTO_ATTR_DATA(rta))->num;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_attr_u32);

extern "C" void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head)
{
	char *p = (char *)kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL);

	if (!p)
		return ERR_PTR(-ENOMEM);
	crypto_instance *inst = (crypto_instance *)(p + head);
	if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= CRYPTO_MAX_ALG_NAME)
		goto err_free;
	if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_free;
	return p;

err_free:
	kfree(p);
	return ERR_PTR(-ENAMETOOLONG);
}
EXPORT_SYMBOL_GPL(crypto_alloc_instance2);

extern "C" crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg)
{
	crypto_instance *inst = (crypto_instance *)crypto_alloc_instance2(name, alg, 0);

	if (IS_ERR(inst))
		return inst;
	crypto_spawn *spawn = (crypto_spawn *)crypto_instance_ctx(inst);
	int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
	if (err) {
		kfree(inst);
		return (crypto_instance *)ERR_PTR(err);
	}
	return inst;
}
EXPORT_SYMBOL_GPL(crypto_alloc_instance);

extern "C" void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL_GPL(crypto_init_queue);

extern "C" int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request)
{
	int err = -EINPROGRESS;

	if (unlikely(queue->qlen >= queue->max_qlen)) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_enqueue_request);

extern "C" void *__crypto_dequeue_request(crypto_queue *queue, unsigned int offset)
{
	if (unlikely(!queue->qlen))
		return nullptr;
	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	list_head *request = queue->list.next;
	list_del(request);
	return (char *)list_entry(request, crypto_async_request, list) - offset;
}
EXPORT_SYMBOL_GPL(__crypto_dequeue_request);

extern "C" crypto_async_request *crypto_dequeue_request(crypto_queue *queue)
{
	return (crypto_async_request *)__crypto_dequeue_request(queue, 0);
}
EXPORT_SYMBOL_GPL(crypto_dequeue_request);

extern "C" int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm)
{
	crypto_async_request *req;

	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_tfm_in_queue);

extern "C" void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;
		__builtin_memcpy(&a, dst, 4);
		__builtin_memcpy(&b, src, 4);
		a ^= b;
		__builtin_memcpy(dst, &a, 4);
	}
	while (size--)
		*dst++ ^= *src++;
}
EXPORT_SYMBOL_GPL(crypto_xor);

static inline bool crypto_inc_byte(u8 *a, unsigned int size)
{
	u8 *b = a + size;

	for (; size; size--) {
		u8 c = (u8)(*--b + 1);
		*b = c;
		if (c)
			return true;
	}
	return false;
}

extern "C" void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;

	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 c = ((u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]) + 1;
		b[0] = (u8)(c >> 24);
		b[1] = (u8)(c >> 16);
		b[2] = (u8)(c >> 8);
		b[3] = (u8)c;
		if (c)
			return;
	}
	crypto_inc_byte(a, size);
}
EXPORT_SYMBOL_GPL(crypto_inc);
