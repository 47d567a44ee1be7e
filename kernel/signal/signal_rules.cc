// The id rule of the kill permission check: a sender may signal a target
// whose real or saved user id matches the sender's real or effective one.
#include "vorix/signal.h"

bool kill_ids_permitted(const kill_ids &s, const kill_ids &t)
{
	return s.euid == t.suid || s.euid == t.uid || s.uid == t.suid || s.uid == t.uid;
}
