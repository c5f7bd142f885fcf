#include "platform/system/volumes.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace qm::platform {
namespace {

// A mount table as /proc/self/mountinfo gives it.
constexpr const char* kMounts =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 22 0:25 / /proc rw - proc proc rw\n"
    "40 22 0:40 / /mnt/net rw,relatime shared:7 - nfs4 server:/export rw,vers=4.2\n"
    "41 22 0:41 / /mnt/my\\040share rw - cifs //server/share rw\n"
    "42 22 8:17 / /media/stick rw,nosuid - vfat /dev/sdb1 rw\n"
    "43 22 8:2 / /data rw - ext4 /dev/sda2 rw\n"
    "44 40 254:3 / /mnt/net/local rw - xfs /dev/vdb rw\n"
    "45 22 0:45 / /home/u/remote rw - fuse.sshfs u@host: rw\n"
    "46 22 0:50 / /data rw - nfs server:/data rw\n"
    "47 22 0:51 / /srv master:3 propagate_from:1 - tmpfs tmpfs rw\n"
    "48 22 0:5 / /dev rw - devtmpfs udev rw\n"
    "49 48 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
    "50 22 0:21 / /sys rw - sysfs sysfs rw\n"
    "51 22 0:52 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "52 22 0:53 / /scratch rw - ramfs ramfs rw\n"
    "53 22 0:54 / /work rw - overlay overlay rw\n";

TEST(Volumes, TheMountThatHoldsThePathDecides) {
  auto removable = [](const std::string& device) { return device == "8:17"; };
  struct Case {
    const char* path;
    VolumeKind want;
  } cases[] = {
      {"/opt/Quillomar", VolumeKind::Fixed},
      {"/", VolumeKind::Fixed},
      {"/mnt/net", VolumeKind::Network},
      {"/mnt/net/apps/Quillomar", VolumeKind::Network},
      {"/mnt/network/Quillomar", VolumeKind::Fixed},  // only whole names count
      {"/mnt/net/local/Quillomar", VolumeKind::Fixed},  // a local disk mounted inside a network one
      {"/mnt/my share/Quillomar", VolumeKind::Network},
      {"/media/stick/Quillomar", VolumeKind::Removable},
      {"/home/u/remote/apps", VolumeKind::Network},
      {"/data/Quillomar", VolumeKind::Network},  // the later mount on /data hides the disk
      {"/srv/Quillomar", VolumeKind::Memory},  // files in memory are gone at the next start
      {"/dev/shm/Quillomar", VolumeKind::Memory},
      {"/run/user/1000/Quillomar", VolumeKind::Memory},
      {"/proc/self/Quillomar", VolumeKind::Memory},
      {"/sys/Quillomar", VolumeKind::Memory},
      {"/scratch/Quillomar", VolumeKind::Memory},
      {"/work/Quillomar", VolumeKind::Fixed},  // a container's layered disk is a disk
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeFromMounts(kMounts, c.path, removable), c.want) << c.path;
  }
  EXPECT_EQ(VolumeFromMounts("", "/opt", removable), VolumeKind::Fixed);
  EXPECT_EQ(VolumeFromMounts("garbage\n1 2\n", "/opt", removable), VolumeKind::Fixed);
}

TEST(Volumes, ThisComputersTemporaryFolderIsOnItsOwnDiskAndTheSeamDecidesFirst) {
  test::TempDir dir;
  EXPECT_EQ(VolumeOf(dir.path()).value_or(VolumeKind::Network), VolumeKind::Fixed);
  EXPECT_EQ(VolumeOf(dir.path() + "/not/made/yet").value_or(VolumeKind::Network), VolumeKind::Fixed);
  SetVolumeSeam([&](const std::string& p) -> std::optional<VolumeKind> {
    if (p == dir.path()) return VolumeKind::Removable;
    return std::nullopt;
  });
  EXPECT_EQ(VolumeOf(dir.path()).value_or(VolumeKind::Fixed), VolumeKind::Removable);
  EXPECT_EQ(VolumeOf(dir.path() + "/x").value_or(VolumeKind::Network), VolumeKind::Fixed);
  SetVolumeSeam(nullptr);
}

}  // namespace
}  // namespace qm::platform
