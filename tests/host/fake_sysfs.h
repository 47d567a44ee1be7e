#pragma once
// A sysfs stand-in for host tests of the kobject layer and the device
// model: a tree of names with the duplicate-name rule and link targets,
// looked at by path ("devices/platform/x/driver").
#include <string>
#include <vector>

struct kobject;

// Every node, "" for none; links carry "-> <target path>".
std::vector<std::string> fake_sysfs_listing();
bool fake_sysfs_exists(const std::string &path);
// The path a link points at, or "" when path is not a link.
std::string fake_sysfs_link_target(const std::string &path);
void fake_sysfs_reset();
// Reads or writes an attribute file through its kobject's sysfs_ops, as
// one show or store call; "<no file>" or -ENOENT when there is none.
std::string fake_sysfs_show(const std::string &path);
long fake_sysfs_store(const std::string &path, const std::string &text);
// Makes the next sysfs_create_dir of that name fail with err.
void fake_sysfs_fail_dir(const std::string &name, int err);

// What the uevent helper was started with, one record per event.
struct helper_call {
	std::vector<std::string> argv;
	std::vector<std::string> envp;
};
extern std::vector<helper_call> fake_helper_calls;
