#pragma once
// Scoped holders of a lock: one template per way of taking it, named per
// lock type beside each lock's calls (spin_guard, mutex_guard, ...).
// The lock and unlock calls are template arguments, so a guard compiles
// to the same calls a hand-written pair would make.
#include "vorix/compiler.h"

#ifdef __cplusplus
// Holds Lock exclusively for the rest of a block. The analysis does not
// look inside constructors and destructors (nor through the call
// arguments), so theirs state what they do.
template <typename Lock, void (*Take)(Lock *), void (*Drop)(Lock *)>
class [[nodiscard]] __scoped_capability lock_guard {
public:
	explicit lock_guard(Lock *l) __acquires(l) : lock_(l) { Take(lock_); }
	~lock_guard() __releases() { Drop(lock_); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;

private:
	Lock *lock_;
};

// Holds Lock shared (for reading) for the rest of a block.
template <typename Lock, void (*Take)(Lock *), void (*Drop)(Lock *)>
class [[nodiscard]] __scoped_capability shared_lock_guard {
public:
	explicit shared_lock_guard(Lock *l) __acquires_shared(l) : lock_(l) { Take(lock_); }
	~shared_lock_guard() __releases() { Drop(lock_); }
	shared_lock_guard(const shared_lock_guard &) = delete;
	shared_lock_guard &operator=(const shared_lock_guard &) = delete;

private:
	Lock *lock_;
};

// Holds Lock exclusively with the interrupt state saved on entry and
// restored on exit.
template <typename Lock, unsigned long (*Take)(Lock *), void (*Drop)(Lock *, unsigned long)>
class [[nodiscard]] __scoped_capability lock_guard_irqsave {
public:
	explicit lock_guard_irqsave(Lock *l) __acquires(l) : lock_(l), flags_(Take(l)) {}
	~lock_guard_irqsave() __releases() { Drop(lock_, flags_); }
	lock_guard_irqsave(const lock_guard_irqsave &) = delete;
	lock_guard_irqsave &operator=(const lock_guard_irqsave &) = delete;

private:
	Lock *lock_;
	unsigned long flags_;
};
#endif
