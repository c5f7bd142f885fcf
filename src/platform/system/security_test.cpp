#include "platform/system/security.h"

#include <gtest/gtest.h>

#include "platform/services/services.h"

namespace qm::platform {
namespace {

constexpr const char* kServiceRights =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCR;;;AU)"
    "(A;;CCLCSWLOCR;;;IU)";
constexpr const char* kFolderRights =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AU)";

TEST(SDDL, ReadsTheServiceAndFolderDescriptors) {
  auto svc = ParseSDDL(kServiceRights);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  ASSERT_TRUE(svc->Dacl);
  EXPECT_FALSE(svc->DaclProtected);
  const std::vector<AccessRule> want = {
      {Trustee::System, kServiceAllAccess, 0},
      {Trustee::Administrators, kServiceAllAccess, 0},
      {Trustee::AuthenticatedUsers,
       kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceStart | kServiceStop |
           kServiceInterrogate | kServiceUserDefinedControl,
       0},
      {Trustee::InteractiveUsers,
       kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceInterrogate |
           kServiceUserDefinedControl,
       0},
  };
  EXPECT_EQ(*svc->Dacl, want);

  auto folder = ParseSDDL(kFolderRights);
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_TRUE(folder->DaclProtected);
  ASSERT_EQ(folder->Dacl->size(), 4u);
  EXPECT_EQ((*folder->Dacl)[0], (AccessRule{Trustee::System, 0x1F01FF, kObjectInherit | kContainerInherit}));
  EXPECT_EQ((*folder->Dacl)[2], (AccessRule{Trustee::Users, 0x1200A9, kObjectInherit | kContainerInherit}));
}

TEST(SDDL, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "cannot read"},
      {"O:BAD:(A;;CC;;;SY)", "the part \"O:\""},
      {"D:(D;;CC;;;SY)", "the entry type \"D\""},
      {"D:(A;;CC;;;S-1-5-18)", "the trustee \"S-1-5-18\""},
      {"D:(A;;XX;;;SY)", "the right \"XX\""},
      {"D:(A;;C;;;SY)", "not a list of rights"},
      {"D:(A;;0xZZ;;;SY)", "not a number of rights"},
      {"D:(A;;0x1FFFFFFFF;;;SY)", "not a number of rights"},
      {"D:(A;QQ;CC;;;SY)", "the entry flag \"QQ\""},
      {"D:(A;;CC;;;SY", "not closed"},
      {"D:(A;;CC;;SY)", "six fields"},
      {"D:(A;;CC;abc;;SY)", "object entries"},
      {"D:X(A;;CC;;;SY)", "after the DACL"},
      {"D:(A;;CC;;;SY)junk", "after the DACL"},
  };
  for (const auto& c : cases) {
    auto r = ParseSDDL(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << c.text << ": " << r.error().Message();
  }
  // A DACL without entries is a list that grants nothing.
  auto empty = ParseSDDL("D:");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->Dacl);
  EXPECT_TRUE(empty->Dacl->empty());
}

TEST(SDDL, GrantsEachCallerWhatTheListSays) {
  auto svc = ParseSDDL(kServiceRights);
  ASSERT_TRUE(svc.ok());
  const uid_t console = 1000, other = 1001;
  struct Case {
    uid_t uid;
    std::optional<uid_t> console;
    uint32_t want, refused;
  } cases[] = {
      {0, std::nullopt, kServiceAllAccess, 0},
      // Every signed-in user may start and stop, but not change or delete it.
      {other, console, kServiceStart | kServiceStop | kServiceQueryStatus, kServiceChangeConfig | kDelete | kWriteDac},
      {console, console, kServiceStart | kServiceStop, kServiceChangeConfig},
  };
  for (const auto& c : cases) {
    uint32_t got = GrantedRights(*svc->Dacl, c.uid, c.console);
    EXPECT_EQ(got & c.want, c.want) << c.uid;
    EXPECT_EQ(got & c.refused, 0u) << c.uid;
  }
  // Interactive users alone: only the console's user gets them.
  std::vector<AccessRule> iu = {{Trustee::InteractiveUsers, kServiceStart, 0}};
  EXPECT_EQ(GrantedRights(iu, console, console), kServiceStart);
  EXPECT_EQ(GrantedRights(iu, other, console), 0u);
  EXPECT_EQ(GrantedRights(iu, console, std::nullopt), 0u);
  // An entry only for what a folder holds does not apply to the folder itself.
  std::vector<AccessRule> inheritOnly = {{Trustee::Everyone, kServiceStart, kInheritOnly | kObjectInherit}};
  EXPECT_EQ(GrantedRights(inheritOnly, 0, std::nullopt), 0u);
}

}  // namespace
}  // namespace qm::platform
