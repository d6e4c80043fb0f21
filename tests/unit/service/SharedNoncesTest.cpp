// Login nonces shared by instances on one database: what one issues, every
// one accepts once per count, and nothing forged or expired passes.
#include <gtest/gtest.h>

#include <string>

#include "service/ServiceDb.h"
#include "service/SharedNonces.h"
#include "tests/support/TempDir.h"

namespace {

using Use = IDigestNonces::Use;

class SharedNoncesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db_.Open(dir_ / "service.db", true, error)) << error;
  }

  TempDir dir_;
  CServiceDb db_;
  // Two instances over one database, as two services sharing it would have, each with a 300-second
  // lifetime.
  CSharedNonces first_{db_, std::chrono::seconds(300)};
  CSharedNonces second_{db_, std::chrono::seconds(300)};
};

TEST_F(SharedNoncesTest, OneIssuesTheOtherAcceptsAndBothRefuseAReplay) {
  const std::string nonce = first_.Issue();
  EXPECT_NE(nonce, first_.Issue()) << "every challenge has a nonce of its own";
  EXPECT_EQ(second_.Accept(nonce, 1), Use::kAccepted);
  EXPECT_EQ(first_.Accept(nonce, 1), Use::kReplayed);
  EXPECT_EQ(second_.Accept(nonce, 1), Use::kReplayed);
  // Uses are tracked per count: count 2 is accepted once after count 1, then refused by either
  // instance.
  EXPECT_EQ(first_.Accept(nonce, 2), Use::kAccepted) << "a rising count is a new use";
  EXPECT_EQ(second_.Accept(nonce, 2), Use::kReplayed);
}

TEST_F(SharedNoncesTest, ForgedMalformedAndExpiredNoncesAreUnknown) {
  std::string forged = first_.Issue();
  // The last character is flipped between '0' and '1' (any other character becomes '0'), so the
  // nonce differs from the issued one by one character.
  forged.back() = forged.back() == '0' ? '1' : '0';
  std::string retimed = first_.Issue();
  retimed[0] = retimed[0] == '0' ? '1' : '0';  // the time moved without the MAC
  for (const std::string& nonce :
       {forged, retimed, std::string("never issued"), std::string(64, 'z'), first_.Issue().substr(1)}) {
    EXPECT_EQ(second_.Accept(nonce, 1), Use::kUnknown) << nonce;
  }
  // With a lifetime of zero on the accepting side, a nonce that first_ issued moments earlier is
  // already too old.
  CSharedNonces expiring(db_, std::chrono::seconds(0));
  EXPECT_EQ(expiring.Accept(first_.Issue(), 1), Use::kUnknown) << "the accepting side's lifetime counts";
}

TEST_F(SharedNoncesTest, AnotherDatabaseKeepsAnotherSecret) {
  TempDir otherDir;
  CServiceDb other;
  std::string error;
  ASSERT_TRUE(other.Open(otherDir / "service.db", true, error)) << error;
  CSharedNonces stranger(other, std::chrono::seconds(300));
  // Same format and a fresh issue, yet an instance on the other database refuses it.
  EXPECT_EQ(stranger.Accept(first_.Issue(), 1), Use::kUnknown);
}

}  // namespace
