"""What the ext3 disk scripts share: splitting their trailing arguments
into the run_case.py checker and the qemu-run arguments, and e2fsck -fn
on a disk image."""
import subprocess


def split_case(case):
    """run_case.py ARGS... -- qemu-run ARGS... (after an optional "--")."""
    case = case[1:] if case and case[0] == "--" else case
    split = case.index("--")
    return case[:split], case[split + 1:]


def fsck_clean(e2fsck, disk, extra=(), who="ext3"):
    """True when e2fsck -fn finds the image clean; its report is printed."""
    fsck = subprocess.run([e2fsck, "-fn"] + list(extra) + [disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    print(fsck.stdout)
    if fsck.returncode != 0:
        print("%s: e2fsck -fn found the volume unclean (status %d)" % (who, fsck.returncode))
        return False
    return True
