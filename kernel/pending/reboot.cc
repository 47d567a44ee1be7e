// Stand-in until the reboot options are built: the "reboot=force" choice
// does not exist yet.
extern "C" {
int reboot_force;
}
