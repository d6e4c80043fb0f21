// The chunk store on a real radosgw bucket (with the metadata in the test's
// PostgreSQL), its health, its sweep of objects no stored row names, and
// the migration of an embedded service into that form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "service/Admin.h"
#include "service/Identifiers.h"
#include "service/S3Objects.h"
#include "tests/e2e/engine/ScaledForm.h"
#include "tests/support/CephGateway.h"
#include "tests/unit/service/ServiceFixture.h"

namespace {

std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A fresh bucket and database for each test; the keys in the environment,
// where the service's commands look for them.
class ScaledStoreTest : public ServiceFixture {
 protected:
  void SetUp() override {
    CCephGateway& ceph = ScaledCeph();
    setenv("VESSA_S3_ACCESS_KEY", ceph.Keys().accessKey.c_str(), 1);
    setenv("VESSA_S3_SECRET_KEY", ceph.Keys().secretKey.c_str(), 1);
    static int buckets = 0;
    bucket_ = "s3://store-test-" + std::to_string(++buckets) + "?endpoint=" + ceph.Endpoint();
    std::string error;
    target_ = NewTestDatabase(error);
    ASSERT_FALSE(target_.empty()) << error;
    ServiceFixture::SetUp();  // the embedded service of the migration's source
  }

  ServiceOptions ScaledOptions() const {
    ServiceOptions options;
    options.dataFolder = data_ / "scaled";
    options.database = target_;
    options.chunks = bucket_;
    options.port = 0;
    return options;
  }

  // The stores of the scaled form, initialised.
  std::unique_ptr<ServiceStores> ScaledStores() {
    std::string error;
    EXPECT_TRUE(InitService(ScaledOptions(), error)) << error;
    auto stores = std::make_unique<ServiceStores>(ScaledOptions(), OpenChunkObjects(ScaledOptions(), error));
    EXPECT_TRUE(stores->chunks.Prepare(error)) << error;
    return stores;
  }

  std::string bucket_;
  std::string target_;  // the PostgreSQL database of the scaled form
};

TEST_F(ScaledStoreTest, ObjectsAreCheckedKeptAndSweptOnlyOnceNothingNamesThem) {
  std::unique_ptr<ServiceStores> stores = ScaledStores();
  CChunkStore& chunks = stores->chunks;
  ASSERT_TRUE(chunks.Shared());
  const std::string content = TestBytes(300000, 7);
  const std::string md5 = Md5Lower(content.data(), content.size());
  const ChunkRow row = chunks.Reserve(md5, static_cast<int64_t>(content.size()));
  std::string why;
  EXPECT_EQ(chunks.StoreVerified(row, Bytes(TestBytes(300000, 8)), why), CChunkStore::Stored::kWrongContent);
  CChunkStore::Audit audit;
  ASSERT_TRUE(chunks.Check(audit, why)) << why;
  EXPECT_EQ(audit.objects, 0u) << "wrong bytes never reach the bucket";

  ASSERT_EQ(chunks.StoreVerified(row, Bytes(content), why), CChunkStore::Stored::kOk) << why;
  EXPECT_EQ(chunks.Sweep(0), 1u) << "bytes stored but never marked (a crash before the row was) are the sweep's";
  EXPECT_FALSE(chunks.MarkStored(md5, row.storageKey, row.size)) << "a store whose object was swept is not marked";
  ASSERT_EQ(chunks.StoreVerified(row, Bytes(content), why), CChunkStore::Stored::kOk) << why;
  ASSERT_EQ(chunks.StoreVerified(row, Bytes(content), why), CChunkStore::Stored::kOk) << why;  // a second sender
  ASSERT_TRUE(chunks.MarkStored(md5, row.storageKey, row.size));
  EXPECT_TRUE(chunks.MarkStored(md5, row.storageKey, row.size)) << "the second sender finds its bytes marked";
  EXPECT_EQ(chunks.Sweep(0), 0u) << "a stored row names its object";
  const std::shared_ptr<const IHeldBytes> read = chunks.Read(row);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), content);
  audit = {};
  ASSERT_TRUE(chunks.Check(audit, why)) << why;
  EXPECT_EQ(audit.stored, 1u);
  EXPECT_TRUE(audit.missing.empty() && audit.corrupt.empty() && audit.unnamed.empty());

  chunks.ReleaseUnused({md5});
  EXPECT_EQ(chunks.Sweep(3600), 0u) << "a released object waits out the grace: a store may still be under way";
  EXPECT_TRUE(chunks.Read(row)) << "still there during the grace";
  EXPECT_EQ(chunks.Sweep(0), 1u);
  EXPECT_FALSE(chunks.Read(row));
  audit = {};
  ASSERT_TRUE(chunks.Check(audit, why)) << why;
  EXPECT_EQ(audit.objects + audit.stored, 0u);
}

TEST_F(ScaledStoreTest, HealthFollowsTheGateway) {
  std::unique_ptr<ServiceStores> stores = ScaledStores();
  std::string error;
  EXPECT_TRUE(stores->chunks.Healthy(error)) << error;
  ScaledCeph().KillGateway();
  EXPECT_FALSE(stores->chunks.Healthy(error));
  EXPECT_EQ(error.rfind("chunk store: ", 0), 0u) << error;
  ASSERT_TRUE(ScaledCeph().RestartGateway(error)) << error;
  EXPECT_TRUE(stores->chunks.Healthy(error)) << error;
}

TEST_F(ScaledStoreTest, MigrationCarriesAnEmbeddedServiceWhole) {
  AddUser("ann", "pw");
  AddUser("bob", "pw");
  auto ann = Connect("ann", "pw");
  const std::string big = TestBytes(9 * 1024 * 1024, 11);  // three chunks
  ASSERT_EQ(Upload(*ann, DescribeFolder("ann/team")), CUploads::kAllChunkExist);
  ASSERT_EQ(Upload(*ann, DescribeFile("ann/team/big.bin", big)), CUploads::kAllChunkExist);
  ASSERT_EQ(Upload(*ann, DescribeFile("ann/small.txt", "small")), CUploads::kAllChunkExist);
  ASSERT_EQ(Admin({"share", "ann", "/team", "bob"}), kExitOk);
  const CBack::FileMap before = List(*ann, "ann");
  service_.reset();

  std::ostringstream out, err;
  std::vector<std::string> args = {"--data", data_ / "service", "--db", target_, "--chunks", bucket_, "migrate"};
  ASSERT_EQ(RunAdmin(args, out, err), kExitOk) << out.str() << err.str();
  EXPECT_NE(out.str().find("chunks: 4 of 4"), std::string::npos) << out.str();
  args.back() = "migrate";
  EXPECT_EQ(RunAdmin(args, out, err), kExitFailed) << "only into an empty service";

  std::string error;
  ASSERT_TRUE(InitService(ScaledOptions(), error)) << error << " (an instance's own folder, for its log)";
  Restart(ScaledOptions());
  auto again = Connect("ann", "pw");
  const CBack::FileMap after = List(*again, "ann");
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [path, file] : before) {
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after.at(path).chunkList, file.chunkList) << path;
  }
  EXPECT_EQ(Fetch(*again, Describe(*again, "ann/team/big.bin")), big);
  auto bob = Connect("bob", "pw");
  EXPECT_EQ(Fetch(*bob, Describe(*bob, "bob/team/big.bin")), big) << "the share came along";
  // New rows take ids past the copied ones.
  ASSERT_EQ(Admin({"adduser", "cid", "pw"}), kExitOk);
  auto cid = Connect("cid", "pw");
  EXPECT_EQ(Upload(*cid, DescribeFile("cid/new.txt", "new")), CUploads::kAllChunkExist);
  EXPECT_EQ(Upload(*again, DescribeFile("ann/team/more.txt", "more")), CUploads::kAllChunkExist);
}

TEST_F(ScaledStoreTest, MigrationStopsAtACorruptChunkAndWritesNoRow) {
  AddUser("ann", "pw");
  auto ann = Connect("ann", "pw");
  ASSERT_EQ(Upload(*ann, DescribeFile("ann/a.txt", "alpha")), CUploads::kAllChunkExist);
  const CFileInfo stored = Describe(*ann, "ann/a.txt");
  service_.reset();
  const std::string file = data_ / ("service/chunks/" + stored.chunks[0].storageId);
  ASSERT_EQ(std::system(("printf beta > '" + file + "'").c_str()), 0);

  std::ostringstream out, err;
  EXPECT_EQ(RunAdmin({"--data", data_ / "service", "--db", target_, "--chunks", bucket_, "migrate"}, out, err),
            kExitFailed);
  EXPECT_NE(err.str().find("is corrupt"), std::string::npos) << err.str();
  ServiceStores target(ScaledOptions(), nullptr);
  auto lock = target.db.Lock();
  EXPECT_EQ(target.db.IntOr(-1, "SELECT COUNT(*) FROM users"), 0);
}

}  // namespace
