#pragma once
// Translators of the 32-bit device-control table that live outside
// fs/compat_ioctl.cc. Each takes (fd, request, 32-bit argument, file).
struct file;

namespace compat_ioctl {
long dev_ifname32(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long dev_ifconf(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long dev_ifsioc(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long ethtool_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long bond_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long routing_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long do_siocgstamp(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
} // namespace compat_ioctl
