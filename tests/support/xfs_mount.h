// A small XFS file system with shared extents (reflink), on a loop device, for tests of
// cloned files; only root can make one, and `mounted` tells whether it was made.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/mount.h>

#include "support/scratch_folder.h"

namespace byterange::testing {

struct XfsMount {
    ScratchFolder folder;
    std::string image = folder.pathOf("xfs.img");
    std::string mountPoint = folder.pathOf("mnt");
    bool mounted = false;

    XfsMount() {
        const std::string make = "truncate -s 512M " + image + " && mkfs.xfs -q -m reflink=1 " +
                                 image + " >/dev/null 2>&1 && mkdir " + mountPoint +
                                 " && mount -o loop " + image + " " + mountPoint +
                                 " >/dev/null 2>&1";
        mounted = std::system(make.c_str()) == 0;
    }
    ~XfsMount() {
        if (mounted) {
            umount(mountPoint.c_str());
        }
    }
    XfsMount(const XfsMount&) = delete;
    XfsMount& operator=(const XfsMount&) = delete;
};

} // namespace byterange::testing
