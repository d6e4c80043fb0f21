// An upload left half-way holds its chunks until its lease ends; a shared
// database's instances never drop every upload at start, so the lease is
// what frees them.
#include <ctime>

#include "tests/unit/service/ServiceFixture.h"

namespace {

class UploadLeaseTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    AddUser("ann", "pw");
    ann_ = Connect("ann", "pw");
  }
  std::unique_ptr<ServiceClient> ann_;
};

TEST_F(UploadLeaseTest, AnAbandonedUploadIsDroppedOnlyOnceItsLeaseEnded) {
  const ClientFile file = DescribeFile("ann/big.bin", TestBytes(5 * 1024 * 1024, 3));
  std::string op;
  CChunkInfo chunk;
  ASSERT_TRUE(ann_->back.Upload(file.info, nullptr, op, chunk));
  ASSERT_EQ(op, CUploads::kUploadChunk);

  ServiceStores stores(Options());
  const auto reserved = [&] {
    auto lock = stores.db.Lock();
    return stores.db.IntOr(-1, "SELECT COUNT(*) FROM chunks");
  };
  ASSERT_EQ(reserved(), 1) << "the first chunk asked for is reserved";
  const int64_t now = std::time(nullptr);
  EXPECT_EQ(stores.uploads.DropExpired(now + CUploads::kLeaseSeconds - 600), 0u) << "the lease still runs";
  EXPECT_EQ(stores.uploads.DropExpired(now + CUploads::kLeaseSeconds + 600), 1u);
  EXPECT_EQ(reserved(), 0) << "its chunks are released with it";

  CChunkInfo next;
  EXPECT_FALSE(ann_->back.ChunkDone(file.info, chunk, op, next)) << "no upload of that file is under way any more";
  EXPECT_EQ(Upload(*ann_, file), CUploads::kAllChunkExist) << "announced again, it starts afresh";
}

}  // namespace
