#pragma once
// Scoped owners of a counted reference (a buffer head, a dentry, a socket,
// a journal handle, ...): the holder drops what it owns when its block ends,
// so an early `return` or TRY on an error path releases it too. Named per
// type beside each type's get/put calls (bh_ref, dentry_ref, ...).
//
// The drop call is a template argument, so an owner compiles to the same
// call a hand-written put would make. A null or error pointer owns
// nothing: a look-up's result can be held before it is checked.
#include "vorix/err.h"

#ifdef __cplusplus
template <typename T, auto Drop>
class [[nodiscard]] ref_owner {
public:
	ref_owner() = default;
	explicit ref_owner(T *p) : p_(p) {}
	~ref_owner() { drop(); }
	ref_owner(ref_owner &&o) : p_(o.release()) {}
	ref_owner &operator=(ref_owner &&o)
	{
		reset(o.release());
		return *this;
	}
	ref_owner(const ref_owner &) = delete;
	ref_owner &operator=(const ref_owner &) = delete;

	T *get() const { return p_; }
	T *operator->() const { return p_; }
	explicit operator bool() const { return !IS_ERR_OR_NULL(p_); }

	// Hands the reference on (to a caller or a structure that keeps it).
	[[nodiscard]] T *release()
	{
		T *p = p_;
		p_ = nullptr;
		return p;
	}
	void reset(T *p = nullptr)
	{
		drop();
		p_ = p;
	}

private:
	void drop()
	{
		if (!IS_ERR_OR_NULL(p_))
			(void)Drop(p_);
	}

	T *p_ = nullptr;
};
#endif
