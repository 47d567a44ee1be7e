// Uevents: the environment of an event, its sequence number and the helper
// program. The netlink broadcast is lib/kobject_uevent_net.cc.
#include "vorix/kobject.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/kmod.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

static DEFINE_SPINLOCK(sequence_lock);

extern "C" {

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
DEFINE_SPINLOCK(uevent_helper_lock);

const char *const kobject_actions[KOBJ_MAX] = {
	[KOBJ_ADD] = "add",	      [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",	      [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline",
};

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	// Lengths first: a text with a NUL inside must not match a shorter
	// name, nor lead the comparison past the end of one.
	for (int action = 0; action < KOBJ_MAX; action++) {
		if (strlen(kobject_actions[action]) != count || memcmp(kobject_actions[action], buf, count) != 0)
			continue;
		*type = (enum kobject_action)action;
		return 0;
	}
	return -EINVAL;
}

int add_uevent_var(kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		warn_slowpath_fmt("lib/kobject_uevent", 293, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
	va_end(args);
	if (len >= (int)sizeof(env->buf) - env->buflen) {
		warn_slowpath_fmt("lib/kobject_uevent", 303, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_actions[action];
	kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;

	kset *k = top_kobj->kset;
	const kset_uevent_ops *uevent_ops = k->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(k, kobj))
		return 0;

	const char *subsystem = (uevent_ops && uevent_ops->name) ? uevent_ops->name(k, kobj) : kobject_name(&k->kobj);
	if (!subsystem)
		return 0;

	kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	int retval = -ENOENT;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto exit;

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(k, kobj, env);
		if (retval)
			goto exit;
	}

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	{
		spin_lock(&sequence_lock);
		u64 seq = ++uevent_seqnum;
		spin_unlock(&sequence_lock);
		retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)seq);
		if (retval)
			goto exit;
	}

	retval = uevent_net_broadcast(kobj, env, action_string, devpath);

	char helper[UEVENT_HELPER_PATH_LEN];
	// A copy: a concurrent write of the setting must not tear the name
	// being executed.
	spin_lock(&uevent_helper_lock);
	memcpy(helper, uevent_helper, sizeof(helper));
	spin_unlock(&uevent_helper_lock);
	if (helper[0]) {
		retval = add_uevent_var(env, "HOME=/");
		if (retval)
			goto exit;
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		char *argv[3] = {helper, (char *)subsystem, nullptr};
		// A full table has no room for the terminator the helper needs.
		char *envp[UEVENT_NUM_ENVP + 1];
		memcpy(envp, env->envp, sizeof(char *) * (size_t)env->envp_idx);
		envp[env->envp_idx] = nullptr;
		subprocess_info *info = call_usermodehelper_setup(helper, argv, envp, GFP_KERNEL);
		retval = info ? call_usermodehelper_exec(info, UMH_WAIT_EXEC) : -ENOMEM;
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

} // extern "C"
