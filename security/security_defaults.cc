// The default hooks, the start-up fill of the table, and the dispatchers
// that only forward, all from the slot list in vorix/security.h; the
// dispatchers that test something first are in security/security.cc.
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/security.h"

// The defaults that are more than a constant.
static int default_sb_set_mnt_opts(struct super_block *sb, security_mnt_opts *opts)
{
	// With no policy to interpret them, mount options cannot be honoured: none at all is accepted,
	// one or more is refused.
	return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}
static void default_inode_getsecid(const struct inode *inode, u32 *secid)
{
	*secid = 0;
}
static void default_task_getsecid(task_struct *p, u32 *secid)
{
	*secid = 0;
}
static void default_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
}
static int default_key_getsecurity(struct key *k, char **buffer)
{
	*buffer = nullptr;
	// A length of 0 with a null buffer: the key has no label.
	return 0;
}

// The fallback column of the slot list picks one of these macros. cap generates nothing because
// FILL_SLOT uses an existing cap_ function, and own generates nothing because its default is
// written out above.
#define DEFAULT_cap(type, hook, params)
#define DEFAULT_own(type, hook, params)
#define DEFAULT_none(type, hook, params) static type default_##hook params {}
// The constant defaults differ only in the value returned, so they share this body.
#define DEFAULT_RETURN(type, hook, params, value) \
	static type default_##hook params { return value; }
#define DEFAULT_zero(type, hook, params) DEFAULT_RETURN(type, hook, params, 0)
#define DEFAULT_eopnotsupp(type, hook, params) DEFAULT_RETURN(type, hook, params, -EOPNOTSUPP)
#define DEFAULT_einval(type, hook, params) DEFAULT_RETURN(type, hook, params, -EINVAL)
#define DEFAULT_enoprotoopt(type, hook, params) DEFAULT_RETURN(type, hook, params, -ENOPROTOOPT)
// Pastes the fallback onto the macro name: a row with fallback einval becomes DEFAULT_einval,
// which defines a static default_ function returning -EINVAL.
#define DEFINE_DEFAULT(type, hook, dispatch, dispatcher, params, args, fallback) \
	DEFAULT_##fallback(type, hook, params)
SECURITY_HOOKS(DEFINE_DEFAULT)

#define FALLBACK_cap(hook) cap_##hook
#define FALLBACK_zero(hook) default_##hook
#define FALLBACK_none(hook) default_##hook
#define FALLBACK_eopnotsupp(hook) default_##hook
#define FALLBACK_einval(hook) default_##hook
#define FALLBACK_enoprotoopt(hook) default_##hook
#define FALLBACK_own(hook) default_##hook
#define FILL_SLOT(type, hook, dispatch, dispatcher, params, args, fallback) \
	if (!ops->hook)                                                      \
		ops->hook = FALLBACK_##fallback(hook);

extern "C" void security_fixup_ops(security_operations *ops)
{
	// A slot the policy has set is kept and only null ones are filled, so running this twice on a
	// table changes nothing more.
	SECURITY_HOOKS(FILL_SLOT)
}

// An own dispatcher is written by hand, so a generated one would define it twice.
#define DISPATCH_own(type, hook, dispatcher, params, args)
// The args column brings its own parentheses. Returning the call also works for void hooks, since
// C++ lets a void function return a void expression.
#define DISPATCH_fwd(type, hook, dispatcher, params, args) \
	extern "C" type dispatcher params { return security_ops->hook args; }
#define DEFINE_DISPATCHER(type, hook, dispatch, dispatcher, params, args, fallback) \
	DISPATCH_##dispatch(type, hook, dispatcher, params, args)
SECURITY_HOOKS(DEFINE_DISPATCHER)

// What modules may call: file systems passing mount options and labels,
// network protocols classifying their traffic, tunnels.
EXPORT_SYMBOL(security_sb_copy_data);
// These dispatchers come out of a macro and have no body to stand beside, so their exports are
// gathered here. The hand-written ones are exported next to their definitions.
EXPORT_SYMBOL(security_sb_set_mnt_opts);
EXPORT_SYMBOL(security_sb_clone_mnt_opts);
EXPORT_SYMBOL(security_sb_parse_opts_str);
EXPORT_SYMBOL(security_task_getsecid);
EXPORT_SYMBOL(security_netlink_recv);
EXPORT_SYMBOL(security_secid_to_secctx);
EXPORT_SYMBOL(security_secctx_to_secid);
EXPORT_SYMBOL(security_release_secctx);
EXPORT_SYMBOL(security_inode_notifysecctx);
EXPORT_SYMBOL(security_inode_setsecctx);
EXPORT_SYMBOL(security_inode_getsecctx);
EXPORT_SYMBOL(security_unix_stream_connect);
EXPORT_SYMBOL(security_unix_may_send);
EXPORT_SYMBOL(security_sock_rcv_skb);
EXPORT_SYMBOL(security_socket_getpeersec_dgram);
EXPORT_SYMBOL(security_sock_graft);
EXPORT_SYMBOL(security_inet_conn_request);
EXPORT_SYMBOL(security_req_classify_flow);
EXPORT_SYMBOL(security_tun_dev_create);
EXPORT_SYMBOL(security_tun_dev_post_create);
EXPORT_SYMBOL(security_tun_dev_attach);
