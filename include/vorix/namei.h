/*
 * Carries the state of a path walk between the lookup entry points. A caller passes a name and
 * lookup flags and receives the result in a path or nameidata, or as a dentry pointer. The int
 * results are mostly marked so that the compiler warns when one is ignored. The symlink helpers
 * share depth and saved_names, so depth must be the same when a link body is stored and when it is
 * read back.
 */
#pragma once
// Path lookup: the walk state, lookup flags and the lookup entry points.
#include "vorix/compiler.h"
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/path.h"

struct file;
struct vfsmount;

#define MAX_NESTED_LINKS 8
#define MAX_TOTAL_LINKS 40

struct open_intent {
	int flags;
	int create_mode;
	struct file *file;
};

struct nameidata {
	struct path path;
	qstr last;
	struct path root;
	unsigned int flags;
	int last_type;
	unsigned depth;
	// Indexed by depth with no bounds check in the link helpers. The extra slot makes 0 to 8
	// valid; a depth of 9 would reach past the array.
	char *saved_names[MAX_NESTED_LINKS + 1];
	union {
		open_intent open;
	} intent;
};

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

// Separate bits, to be combined with OR: LOOKUP_OPEN | LOOKUP_CREATE gives 0x0300.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_CONTINUE 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800

__BEGIN_C
extern struct kmem_cache *names_cachep;

[[nodiscard]] int user_path_at(int dfd, const char *name, unsigned flags, path *path);
[[nodiscard]] int user_path_parent(int dfd, const char *path, nameidata *nd, char **name);
[[nodiscard]] int kern_path(const char *name, unsigned flags, path *path);
[[nodiscard]] int path_lookup(const char *name, unsigned flags, nameidata *nd);
[[nodiscard]] int do_path_lookup(int dfd, const char *name, unsigned flags, nameidata *nd);
[[nodiscard]] int vfs_path_lookup(dentry *dentry, vfsmount *mnt, const char *name, unsigned flags,
				  nameidata *nd);
[[nodiscard]] int path_walk(const char *name, nameidata *nd);
[[nodiscard]] int vfs_follow_link(nameidata *nd, const char *link);
dentry *lookup_hash(nameidata *nd);
dentry *lookup_one_len(const char *name, dentry *base, int len);
dentry *lookup_one_noperm(const char *name, dentry *base);
// Returns with the parent's i_mutex held, whatever it returns.
dentry *lookup_create(nameidata *nd, int is_dir) __acquires(&nd->path.dentry->d_inode->i_mutex);
int follow_up(path *path);
int follow_down(path *path);
void path_put_conditional(path *path, nameidata *nd);
void release_open_intent(nameidata *nd);
__END_C

static inline void nd_set_link(nameidata *nd, char *path) { nd->saved_names[nd->depth] = path; }
static inline char *nd_get_link(nameidata *nd) { return nd->saved_names[nd->depth]; }
