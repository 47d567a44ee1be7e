/*
 * Entry points for 32-bit device requests; those in compat_ioctl_dev.cc rebuild the caller's
 * record in native layout, issue it through sys_ioctl and narrow any answer on success.
 */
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

// Device records with pointers or longs (fs/compat/compat_ioctl_dev.cc).
long do_atmif_sioc(unsigned int fd, unsigned int cmd, unsigned long arg);
// SONET requests keep their number, others are mapped through a table, and an unlisted one gives
// -EINVAL.
long do_atm_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long ppp_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
// Any request but PPPIOCSPASS32 is issued as PPPIOCSACTIVE, so route only that pair here.
long ppp_sock_fprog_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long mt_ioctl_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long raw_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
// Only the low 32 bits reach the caller: 0x100000002 arrives as 2.
long w_long(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
// Two messages reserve three i2c_msg slots; the header takes the front, so it must fit in one
// slot.
long do_i2c_rdwr_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long do_i2c_smbus_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
// Only a negative result is failure; a positive one still stores the uid and is returned.
long do_smb_getmountuid(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long ioc_settimeout(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long do_video_get_event(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long do_video_stillpicture(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long do_video_set_spu_palette(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
long lp_timeout_trans(unsigned int fd, unsigned int cmd, unsigned long arg, file *f);
} // namespace compat_ioctl
