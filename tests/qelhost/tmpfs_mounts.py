"""Small tmpfs file systems for the qelhost tests (mounting needs root): made in a work folder,
all unmounted at the end."""
import os, subprocess


class Mounts:
    def __init__(self, work):
        self.work = work
        self.made = []

    def mount(self, size):
        """A new empty mount point of `size` (as mount takes it, e.g. "256k"), or None."""
        point = os.path.join(self.work, "mnt-%d" % len(self.made))
        os.makedirs(point)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point],
                          capture_output=True).returncode != 0:
            return None
        self.made.append(point)
        return point

    def unmount_all(self):
        for point in reversed(self.made):
            subprocess.run(["umount", point])
