// The key service for host tests that link the credential code without
// it: no keys exist, so there is nothing to drop or follow.
#include <cerrno>

struct key;
struct cred;
struct task_struct;

extern "C" {
__attribute__((weak)) void key_put(key *) {}
__attribute__((weak)) void key_fsuid_changed(task_struct *) {}
__attribute__((weak)) void key_fsgid_changed(task_struct *) {}
__attribute__((weak)) int install_thread_keyring_to_cred(cred *) { return -ENOSYS; }
}
