#pragma once
// A bare reference count with a release callback (lib/kref.cc).
#include "vorix/atomic.h"
#include "vorix/compiler.h"

struct kref {
	atomic_t refcount;
};

__BEGIN_C
void kref_init(kref *k);
void kref_set(kref *k, int num);
void kref_get(kref *k);
// 1 when this put dropped the last reference and release ran, else 0.
int kref_put(kref *k, void (*release)(kref *k));
__END_C
