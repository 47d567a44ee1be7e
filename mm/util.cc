// Copies into fresh kmalloc buffers, resizing and secure freeing.
#include "mm/slub_internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Copies kernel or user memory into new kmalloc buffers that the caller must free, and resizes or
// wipes such buffers. Copies from kernel memory report a failed allocation as null, while copies
// from user memory return an ERR_PTR code.
#define CALLER ((unsigned long)__builtin_return_address(0))

extern "C" {
char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = (char *)__kmalloc_track_caller(len, gfp, CALLER);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, CALLER);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, CALLER);
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

// Takes the caller's address because CALLER evaluated here could name the wrapper instead of its
// caller.
static void *memdup_user_caller(const void *src, size_t len, unsigned long caller)
{
	void *p = __kmalloc_track_caller(len, GFP_KERNEL, caller);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user(const void *src, size_t len) { return memdup_user_caller(src, len, CALLER); }

char *strndup_user(const char *s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return ERR_PTR(-EFAULT);
	// The length includes the terminator: with n = 4, "abc" gives 4 and passes, "abcd" exceeds 4
	// and is refused.
	if (length > n)
		return ERR_PTR(-EINVAL);

	char *p = (char *)memdup_user_caller(s, length, CALLER);
	if (IS_ERR(p))
		return p;
	// User memory can change between measuring and copying, so termination is forced.
	p[length - 1] = '\0';
	return p;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size)
		return ZERO_SIZE_PTR;
	size_t ks = 0;
	if (p)
		ks = ksize(p);
	// With ksize 64, a request for 50 returns p itself; 100 allocates and copies 64 bytes.
	if (ks >= new_size)
		return (void *)p;
	void *ret = __kmalloc_track_caller(new_size, flags, CALLER);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __krealloc(p, new_size, flags);
	// If allocation failed, p stays valid and still belongs to the caller.
	if (ret && p != ret)
		kfree(p);
	return ret;
}

void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	// ksize includes slack beyond the requested length, so that is wiped too.
	size_t ks = ksize(p);
	memset((void *)p, 0, ks);
	kfree(p);
}
}
