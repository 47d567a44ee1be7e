// usbfs, the USB device tree as files: a directory per bus, a file per
// device served like the device's node, and "devices" at the root. One
// super block for every mount, held by the kernel while a bus exists.
#include "drivers/usb/core/devio.h"
#include "drivers/usb/core/usb.h"
#include "vorix/dcache.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/notifier.h"
#include "vorix/pagemap.h"
#include "vorix/parser.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/printk.h"
#include "vorix/smp_lock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Keeps a file tree in step with the USB buses and devices reported through a notifier. The first
// bus pins an internal mount and creates the "devices" file, and the last one to go removes both.
// Nodes are made by name under a parent directory, then given their owner, mode, private data and
// operations. Mount options live in file-wide variables, so they apply to the whole tree: a
// remount parses them and rewrites the existing nodes, while later nodes take them at creation.
#define USBDEVICE_SUPER_MAGIC 0x9fa2
#define USBFS_DEFAULT_DEVMODE (S_IWUSR | S_IRUGO)
#define USBFS_DEFAULT_BUSMODE (S_IXUGO | S_IRUGO)
#define USBFS_DEFAULT_LISTMODE S_IRUGO

static const char usbfs_file_name[] = "drivers/usb/core/inode";

// Set by pinning the file system. It supplies the root for nodes created without a parent and the
// super block that a remount updates.
static vfsmount *usbfs_mount;
static int usbfs_mount_count;
// Nonzero only while the internal pin is being taken, so that a remount call made on its behalf
// does not reset the options.
static int ignore_mount;
// Buses counted by usbfs_add_bus; the step up from zero takes the pin and the return to zero
// releases it.
static int num_buses;
static dentry *devices_usbfs_dentry;
static proc_dir_entry *usbdir;

static uid_t devuid, busuid, listuid;
static gid_t devgid, busgid, listgid;
static umode_t devmode = USBFS_DEFAULT_DEVMODE;
static umode_t busmode = USBFS_DEFAULT_BUSMODE;
static umode_t listmode = USBFS_DEFAULT_LISTMODE;

extern fs_type usb_fs_type;

// Prints just the options that differ from their defaults, each with a leading comma so it can
// follow other mount options. Modes are printed in octal, the form the parser reads.
static int usbfs_show_options(seq_file *seq, vfsmount *)
{
	if (devuid != 0)
		seq_printf(seq, ",devuid=%u", devuid);
	if (devgid != 0)
		seq_printf(seq, ",devgid=%u", devgid);
	if (devmode != USBFS_DEFAULT_DEVMODE)
		seq_printf(seq, ",devmode=%o", devmode);
	if (busuid != 0)
		seq_printf(seq, ",busuid=%u", busuid);
	if (busgid != 0)
		seq_printf(seq, ",busgid=%u", busgid);
	if (busmode != USBFS_DEFAULT_BUSMODE)
		seq_printf(seq, ",busmode=%o", busmode);
	if (listuid != 0)
		seq_printf(seq, ",listuid=%u", listuid);
	if (listgid != 0)
		seq_printf(seq, ",listgid=%u", listgid);
	if (listmode != USBFS_DEFAULT_LISTMODE)
		seq_printf(seq, ",listmode=%o", listmode);
	return 0;
}

enum {
	Opt_devuid,
	Opt_devgid,
	Opt_devmode,
	Opt_busuid,
	Opt_busgid,
	Opt_busmode,
	Opt_listuid,
	Opt_listgid,
	Opt_listmode,
	Opt_err,
};

// The null pattern ends the table and yields Opt_err for text that matches no entry.
static const match_table_t tokens = {
	{Opt_devuid, "devuid=%u"},   {Opt_devgid, "devgid=%u"},   {Opt_devmode, "devmode=%o"},
	{Opt_busuid, "busuid=%u"},   {Opt_busgid, "busgid=%u"},   {Opt_busmode, "busmode=%o"},
	{Opt_listuid, "listuid=%u"}, {Opt_listgid, "listgid=%u"}, {Opt_listmode, "listmode=%o"},
	{Opt_err, nullptr},
};

static int parse_options(super_block *, char *data)
{
	// Every mount that reaches the options starts from the defaults.
	devuid = busuid = listuid = 0;
	devgid = busgid = listgid = 0;
	devmode = USBFS_DEFAULT_DEVMODE;
	busmode = USBFS_DEFAULT_BUSMODE;
	listmode = USBFS_DEFAULT_LISTMODE;
	if (!data)
		return 0;
	char *p;
	// strsep cuts the string in place, so the caller's option buffer is modified.
	while ((p = strsep(&data, ",")) != nullptr) {
		substring args[MAX_OPT_ARGS];
		int option;
		// Stray commas, as in "devuid=5,,devgid=6", give empty pieces that are skipped.
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_devuid:
		case Opt_devgid:
		case Opt_busuid:
		case Opt_busgid:
		case Opt_listuid:
		case Opt_listgid:
			if (match_int(&args[0], &option))
				goto bad;
			if (token == Opt_devuid)
				devuid = (uid_t)option;
			else if (token == Opt_devgid)
				devgid = (gid_t)option;
			else if (token == Opt_busuid)
				busuid = (uid_t)option;
			else if (token == Opt_busgid)
				busgid = (gid_t)option;
			else if (token == Opt_listuid)
				listuid = (uid_t)option;
			else
				listgid = (gid_t)option;
			break;
		case Opt_devmode:
		case Opt_busmode:
		case Opt_listmode:
			if (match_octal(&args[0], &option))
				goto bad;
			// Only permission bits are kept, so 1666 becomes 0666; the file type is added where
			// the mode is applied.
			if (token == Opt_devmode)
				devmode = (umode_t)(option & S_IRWXUGO);
			else if (token == Opt_busmode)
				busmode = (umode_t)(option & S_IRWXUGO);
			else
				listmode = (umode_t)(option & S_IRWXUGO);
			break;
		default:
			printk(KERN_ERR "usbfs: unrecognised mount option \"%s\" or missing value\n", p);
			goto bad;
		}
	}
	return 0;
bad:
	printk(KERN_WARNING "usbfs: mount parameter error.\n");
	return -EINVAL;
}

static void update_special(dentry *special)
{
	special->d_inode->i_uid = listuid;
	special->d_inode->i_gid = listgid;
	special->d_inode->i_mode = S_IFREG | listmode;
}

static void update_dev(dentry *dev)
{
	dev->d_inode->i_uid = devuid;
	dev->d_inode->i_gid = devgid;
	dev->d_inode->i_mode = S_IFREG | devmode;
}

static void update_bus(dentry *bus)
{
	bus->d_inode->i_uid = busuid;
	bus->d_inode->i_gid = busgid;
	bus->d_inode->i_mode = S_IFDIR | busmode;
	// Taken while update_sb holds the root's mutex, so the order is parent first, then child. It
	// keeps the list of devices from changing during the walk.
	mutex_lock(&bus->d_inode->i_mutex);
	dentry *dev;
	list_for_each_entry(dev, &bus->d_subdirs, d_u.d_child)
		if (dev->d_inode)
			update_dev(dev);
	mutex_unlock(&bus->d_inode->i_mutex);
}

static void update_sb(super_block *sb)
{
	dentry *root = sb->s_root;
	if (!root)
		return;
	mutex_lock(&root->d_inode->i_mutex);
	dentry *bus;
	list_for_each_entry(bus, &root->d_subdirs, d_u.d_child) {
		if (!bus->d_inode)
			continue;
		// The node's type tells what it is: directories at the root are buses and regular files
		// are special files, each with its own set of options.
		switch (bus->d_inode->i_mode & S_IFMT) {
		case S_IFDIR:
			update_bus(bus);
			break;
		case S_IFREG:
			update_special(bus);
			break;
		default:
			printk(KERN_WARNING "usbfs: Unknown node %s mode %x found on remount!\n",
			       (const char *)bus->d_name.name, bus->d_inode->i_mode);
			break;
		}
	}
	mutex_unlock(&root->d_inode->i_mutex);
}

static int remount(super_block *sb, int *, char *data)
{
	// The internal pin carries no options and changes nothing.
	if (ignore_mount)
		return 0;
	if (parse_options(sb, data))
		return -EINVAL;
	lock_kernel();
	// Without a pinned tree there are no nodes to rewrite; the parsed values wait in the variables
	// for the nodes created later.
	if (usbfs_mount && usbfs_mount->mnt_sb)
		update_sb(usbfs_mount->mnt_sb);
	unlock_kernel();
	return 0;
}


// Regular nodes made without operations of their own.
static ssize_t default_read_file(file *, char *, size_t, loff_t *) { return 0; }
// Reports the full count as written while discarding the data, so a writer does not retry.
static ssize_t default_write_file(file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

static loff_t default_file_lseek(file *filp, loff_t offset, int orig)
{
	loff_t retval = -EINVAL;
	// The inode mutex keeps the read and update of f_pos together, which a relative seek depends
	// on.
	mutex_lock(&filp->f_path.dentry->d_inode->i_mutex);
	switch (orig) {
	case 0:
		if (offset > 0) {
			filp->f_pos = offset;
			retval = filp->f_pos;
		}
		break;
	case 1:
		if ((offset + filp->f_pos) > 0) {
			filp->f_pos += offset;
			retval = filp->f_pos;
		}
		break;
	}
	mutex_unlock(&filp->f_path.dentry->d_inode->i_mutex);
	return retval;
}

static int default_open(inode *ino, file *filp)
{
	// Hands the object stored by fs_create_file, such as a usb_device, to the open file.
	if (ino->i_private)
		filp->private_data = ino->i_private;
	return 0;
}

static const file_operations default_file_operations_usbfs = {
	.owner = nullptr,
	.llseek = default_file_lseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = default_open,
};

static inode *usbfs_get_inode(super_block *sb, int mode, dev_t dev)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = (umode_t)mode;
	// The creating task's ids are a starting value; fs_create_file replaces them with those from
	// the mount options.
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(ino, (umode_t)mode, dev);
		break;
	case S_IFREG:
		ino->i_fop = &default_file_operations_usbfs;
		break;
	case S_IFDIR:
		ino->i_op = &simple_dir_inode_operations;
		ino->i_fop = &simple_dir_operations;
		// A directory's link count starts at two, for its name in the parent and its own "."
		// entry.
		inc_nlink(ino);
		break;
	}
	return ino;
}

static const super_operations usbfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.remount_fs = remount,
	.show_options = usbfs_show_options,
};

static int usbfs_fill_super(super_block *sb, void *, int)
{
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_magic = USBDEVICE_SUPER_MAGIC;
	sb->s_op = &usbfs_ops;
	sb->s_time_gran = 1;
	inode *ino = usbfs_get_inode(sb, S_IFDIR | 0755, 0);
	if (!ino) {
		printk(KERN_DEBUG "%s: %s: could not get inode!\n", usbfs_file_name, "usbfs_fill_super");
		return -ENOMEM;
	}
	dentry *root = d_alloc_root(ino);
	if (!root) {
		printk(KERN_DEBUG "%s: %s: could not get root dentry!\n", usbfs_file_name, "usbfs_fill_super");
		// The root dentry would have taken over this inode reference; without one it must be
		// dropped here.
		iput(ino);
		return -ENOMEM;
	}
	sb->s_root = root;
	return 0;
}

static int usbfs_mknod(inode *dir, dentry *d, int mode, dev_t dev)
{
	// The lookup found a live node of this name, so a duplicate is refused and the existing node
	// stays as it is.
	if (d->d_inode)
		return -EEXIST;
	inode *ino = usbfs_get_inode(dir->i_sb, mode, dev);
	if (!ino)
		return -EPERM;
	d_instantiate(d, ino);
	dget(d);	/* held until the node is removed */
	return 0;
}

static int usbfs_create_by_name(const char *name, int mode, dentry *parent, dentry **d)
{
	// Without a parent the node goes at the root of the pinned tree.
	if (!parent && usbfs_mount && usbfs_mount->mnt_sb)
		parent = usbfs_mount->mnt_sb->s_root;
	if (!parent) {
		printk(KERN_DEBUG "%s: Ah! can not find a parent!\n", usbfs_file_name);
		return -EFAULT;
	}
	*d = nullptr;
	int error;
	// The parent's mutex covers both the lookup and the creation, so two callers cannot make the
	// same name at once.
	mutex_lock(&parent->d_inode->i_mutex);
	*d = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(*d)) {
		if ((mode & S_IFMT) == S_IFDIR) {
			error = usbfs_mknod(parent->d_inode, *d, (mode & 01777) | S_IFDIR, 0);
			// The new directory's ".." entry counts as a link to its parent.
			if (!error)
				inc_nlink(parent->d_inode);
		} else {
			error = usbfs_mknod(parent->d_inode, *d, (mode & 07777) | S_IFREG, 0);
		}
		// Drops the lookup's reference. After a success the one taken in usbfs_mknod keeps the
		// dentry alive, so the caller gets a pointer it need not release; after an error the
		// pointer must not be used.
		dput(*d);
	} else {
		error = (int)PTR_ERR(*d);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
	return error;
}

static dentry *fs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
			      const file_operations *fops, uid_t uid, gid_t gid)
{
	printk(KERN_DEBUG "%s: creating file '%s'\n", usbfs_file_name, name);
	dentry *d;
	int retval = usbfs_create_by_name(name, mode, parent, &d);
	if (retval)
		return nullptr;
	if (d->d_inode) {
		if (data)
			d->d_inode->i_private = data;
		// A null fops keeps the operations chosen by usbfs_get_inode, which is how bus directories
		// retain the directory operations.
		if (fops)
			d->d_inode->i_fop = fops;
		d->d_inode->i_uid = uid;
		d->d_inode->i_gid = gid;
	}
	return d;
}

static void fs_remove_file(dentry *d)
{
	dentry *parent = d->d_parent;
	if (!parent || !parent->d_inode)
		return;
	mutex_lock(&parent->d_inode->i_mutex);
	// An unhashed dentry has already been removed from the tree, so there is nothing more to undo.
	if (d->d_inode && !d_unhashed(d)) {
		// Unlinking drops the reference held since creation; this extra one keeps the dentry valid
		// for d_delete.
		dget(d);
		if (S_ISDIR(d->d_inode->i_mode)) {
			// A bus directory that still holds devices stays.
			if (simple_rmdir(parent->d_inode, d) == 0)
				d_delete(d);
		} else {
			(void)simple_unlink(parent->d_inode, d);
			d_delete(d);
		}
		dput(d);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
}

static int usb_get_sb(fs_type *fs, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_single(fs, flags, data, usbfs_fill_super, mnt);
}

// kill_litter_super suits a tree whose dentries are held by an extra reference: it drops those
// still left when the super block goes.
fs_type usb_fs_type = {
	.name = "usbfs",
	.fs_flags = 0,
	.get_sb = usb_get_sb,
	.kill_sb = kill_litter_super,
};

static int create_special_files(void)
{
	// The pin's own mount request carries no options to apply.
	ignore_mount = 1;
	int retval = simple_pin_fs(&usb_fs_type, &usbfs_mount, &usbfs_mount_count);
	ignore_mount = 0;
	if (retval) {
		printk(KERN_ERR "Unable to get usbfs mount\n");
		return retval;
	}
	// The null parent means the root of the pinned mount, so the pin has to be in place first.
	devices_usbfs_dentry = fs_create_file("devices", listmode | S_IFREG, nullptr, nullptr, &usbfs_devices_fops,
					      listuid, listgid);
	if (!devices_usbfs_dentry) {
		printk(KERN_ERR "Unable to create devices usbfs file\n");
		// Gives back the pin just taken, so that a later attempt starts from a balanced count.
		simple_release_fs(&usbfs_mount, &usbfs_mount_count);
		return -ENODEV;
	}
	return 0;
}

static void remove_special_files(void)
{
	if (devices_usbfs_dentry)
		fs_remove_file(devices_usbfs_dentry);
	devices_usbfs_dentry = nullptr;
	// Released last, because the file removed above lives in the mount this pin keeps.
	simple_release_fs(&usbfs_mount, &usbfs_mount_count);
}

extern "C" void usbfs_update_special(void)
{
	// The entry is absent before the first bus and after the last one, when there are no times to
	// update.
	if (devices_usbfs_dentry && devices_usbfs_dentry->d_inode) {
		inode *ino = devices_usbfs_dentry->d_inode;
		ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
	}
}

static void usbfs_add_bus(usb_bus *bus)
{
	// Special files are made for the first bus alone. On failure the count stays at zero, so the
	// next bus added tries again.
	if (num_buses == 0 && create_special_files())
		return;
	++num_buses;
	char name[8];
	// Names are padded to three digits: bus 2 becomes "002".
	snprintf(name, sizeof(name), "%03d", bus->busnum);
	bus->usbfs_dentry = fs_create_file(name, busmode | S_IFDIR, nullptr, bus, nullptr, busuid, busgid);
	if (!bus->usbfs_dentry)
		printk(KERN_ERR "Error creating usbfs bus entry\n");
}

static void usbfs_remove_bus(usb_bus *bus)
{
	if (bus->usbfs_dentry) {
		fs_remove_file(bus->usbfs_dentry);
		bus->usbfs_dentry = nullptr;
	}
	// Not tied to the dentry, since usbfs_add_bus counts a bus even when creating its directory
	// failed.
	--num_buses;
	if (num_buses <= 0) {
		remove_special_files();
		num_buses = 0;
	}
}

static void usbfs_add_device(usb_device *dev)
{
	char name[8];
	snprintf(name, sizeof(name), "%03d", dev->devnum);
	dev->usbfs_dentry = fs_create_file(name, devmode | S_IFREG, dev->bus->usbfs_dentry, dev,
					   &usbdev_file_operations, devuid, devgid);
	if (!dev->usbfs_dentry) {
		printk(KERN_ERR "Error creating usbfs device entry\n");
		return;
	}
	// The size of what a read of the file gives.
	loff_t size = sizeof(usb_device_descriptor);
	for (int i = 0; i < dev->descriptor.bNumConfigurations && dev->rawdescriptors; ++i) {
		auto *config = (const unsigned char *)dev->rawdescriptors[i];
		// Bytes 2 and 3 hold the configuration's total length, low byte first. One configuration
		// with 0x20, 0x00 adds 32 to the 18-byte device descriptor, giving 50.
		if (config)
			size += config[2] | (config[3] << 8);
	}
	if (dev->usbfs_dentry->d_inode)
		dev->usbfs_dentry->d_inode->i_size = size;
}

static void usbfs_remove_device(usb_device *dev)
{
	if (dev->usbfs_dentry) {
		fs_remove_file(dev->usbfs_dentry);
		// Cleared so that a repeated removal does nothing.
		dev->usbfs_dentry = nullptr;
	}
}

static int usbfs_notify(notifier_block *, unsigned long action, void *dev)
{
	// The action decides what the untyped pointer is: a usb_device for the device events, a
	// usb_bus for the bus events.
	switch (action) {
	case USB_DEVICE_ADD:
		usbfs_add_device((usb_device *)dev);
		break;
	case USB_DEVICE_REMOVE:
		usbfs_remove_device((usb_device *)dev);
		break;
	case USB_BUS_ADD:
		usbfs_add_bus((usb_bus *)dev);
		break;
	case USB_BUS_REMOVE:
		usbfs_remove_bus((usb_bus *)dev);
		break;
	}
	// Follows the tree change, so the "devices" file carries the time of the latest event and the
	// connect/disconnect notice goes out with the tree already updated.
	usbfs_update_special();
	usbfs_conn_disc_event();
	return NOTIFY_OK;
}

static notifier_block usbfs_nb = {.notifier_call = usbfs_notify, .next = nullptr, .priority = 0};

extern "C" int usbfs_init(void)
{
	int retval = register_filesystem(&usb_fs_type);
	if (retval)
		return retval;
	// Registered after the file system type, because a bus event pins a mount of that type.
	usb_register_notify(&usbfs_nb);
	// A failure only leaves the conventional mount point missing.
	usbdir = proc_mkdir("bus/usb", nullptr);
	return 0;
}

extern "C" void usbfs_cleanup(void)
{
	// Goes first, so no further bus or device event reaches the tree once the type is
	// unregistered.
	usb_unregister_notify(&usbfs_nb);
	(void)unregister_filesystem(&usb_fs_type);
	if (usbdir)
		remove_proc_entry("bus/usb", nullptr);
}
