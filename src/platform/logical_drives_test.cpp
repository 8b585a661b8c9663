/*
 * Runs the mask function on literal tables, then the reader on fixture files and on the live table
 * of the host. Expected masks are mostly built from letters, so a case reads as the drives it
 * should yield. The reader's failures are compared by their exact text.
 */
#include "platform/logical_drives.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace qor::platform::logical_drives_test {
namespace {

// Takes upper-case letters only: 'C' - 'A' is 2, which gives 4.
constexpr std::uint32_t bit(char letter) { return 1u << (letter - 'A'); }

TEST(LogicalDrives, MaskFromMountsTable) {
  struct Case {
    std::string name;
    std::string mounts;
    std::uint32_t mask;
  };
  std::string many = "/dev/sda1 / ext4 rw 0 0\n";
  // Thirty devices compete for the 23 letters D to Z, so seven get none and bits 2 to 25 end up
  // set.
  for (int i = 0; i < 30; ++i) many += "/dev/sdx" + std::to_string(i) + " /media/" + std::to_string(i) + " ext4 rw 0 0\n";
  const Case cases[] = {
      {"root only", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", bit('C')},
      {"root and a second device", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n", bit('C') | bit('D')},
      {"the root's device and repeats count once",
       "/dev/sdb1 /data ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /home ext4 rw 0 0\n"
       "/dev/sdb1 /srv ext4 rw 0 0\n/dev/sdc1 /mnt ext4 rw 0 0\n",
       bit('C') | bit('D') | bit('E')},
      {"a root that is no device (container overlay)", "overlay / overlay rw 0 0\n/dev/vda1 /etc/hosts ext4 rw 0 0\n",
       bit('C') | bit('D')},
      {"no root: the devices alone", "/dev/sdb1 /data ext4 rw 0 0\n", bit('D')},
      {"nothing", "", 0},
      {"letters end at Z", many, 0x03FFFFFCu},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_mask_from_mounts(c.mounts), c.mask) << c.name;
}

TEST(LogicalDrives, ReadsTheTableOrReportsWhy) {
  const auto root = test_support::fixture_path("system-resources");
  // An expected equals a plain value only when it holds one, so a failed read cannot pass here.
  EXPECT_EQ(read_logical_drive_mask(root / "workstation/proc/self/mounts"), bit('C') | bit('D'));
  EXPECT_EQ(read_logical_drive_mask(root / "bare/proc/self/mounts"), std::unexpected(std::string("no drive is mounted")));
  EXPECT_EQ(read_logical_drive_mask(root / "none/proc/self/mounts"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  // This host's own table always has a root.
  auto own = read_logical_drive_mask();
  // Ends the test on failure, since *own below needs a value.
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(*own & bit('C'));
}

}  // namespace
}  // namespace qor::platform
