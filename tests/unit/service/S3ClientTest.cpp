// The S3 client against a real radosgw (one small Ceph cluster for the whole
// program), and the parsing of its location and keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "service/S3Client.h"
#include "tests/support/CephGateway.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<unsigned char> RandomBytes(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(generator());
  return bytes;
}

// Lower-case MD5, also of no bytes at all.
std::string Md5Of(const std::vector<unsigned char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Resident memory of a process in MiB, from /proc.
long RssMiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10) / 1024;
}

void PrintRss(const CCephGateway& gateway, const char* when) {
  std::printf("[ ceph     ] RSS %s: ceph-mon %ld MiB, ceph-osd %ld MiB, radosgw %ld MiB\n", when,
              RssMiB(gateway.MonitorPid()), RssMiB(gateway.OsdPid()), RssMiB(gateway.GatewayPid()));
}

}  // namespace

class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CCephGateway::Available()) return;
    folder_ = new TempDir("vessa-ceph");
    gateway_ = new CCephGateway;
    const Clock::time_point start = Clock::now();
    started_ = gateway_->Start(folder_->path(), startError_);
    std::printf("[ ceph     ] Start took %.1f s\n", SecondsSince(start));
    if (started_) PrintRss(*gateway_, "after start");
  }
  static void TearDownTestSuite() {
    if (!gateway_) return;
    if (started_) PrintRss(*gateway_, "after the tests");
    const Clock::time_point start = Clock::now();
    gateway_->Stop();
    std::printf("[ ceph     ] Stop took %.1f s\n", SecondsSince(start));
    delete gateway_;
    delete folder_;
    gateway_ = nullptr;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (!gateway_) GTEST_SKIP() << "ceph-mon, ceph-osd or radosgw is not installed (scripts/install-deps scaled)";
    ASSERT_TRUE(started_) << startError_;
    client_ = std::make_unique<CS3Client>(Location(), gateway_->Keys());
    const S3Answer created = client_->CreateBucket();
    ASSERT_TRUE(created.Ok()) << created.status << " " << created.error;
  }

  static S3Location Location() { return {gateway_->Endpoint(), "chunks"}; }

  static inline TempDir* folder_ = nullptr;
  static inline CCephGateway* gateway_ = nullptr;
  static inline bool started_ = false;
  static inline std::string startError_;
  std::unique_ptr<CS3Client> client_;
};

TEST_F(S3ClientTest, CreatingTheBucketAgainIsOk) {
  const S3Answer again = client_->CreateBucket();
  EXPECT_TRUE(again.Ok()) << again.status << " " << again.error;
}

TEST_F(S3ClientTest, ObjectsMakeTheRoundTrip) {
  struct Case {
    std::string key;
    std::size_t size;
  };
  // The odd key checks that the path is percent-encoded as it is signed.
  for (const Case& c : {Case{"round/empty", 0}, Case{"round/one", 1}, Case{"round/4mib", 4u << 20},
                        Case{"round/odd name+=&?%\u00e9.bin", 10}}) {
    SCOPED_TRACE(c.key);
    const std::vector<unsigned char> bytes = RandomBytes(c.size);
    const S3Answer put = client_->Put(c.key, bytes, Md5Of(bytes));
    ASSERT_TRUE(put.Ok()) << put.status << " " << put.error;

    int64_t size = -1;
    EXPECT_EQ(client_->Head(c.key, size).status, 200);
    EXPECT_EQ(size, static_cast<int64_t>(c.size));
    std::vector<unsigned char> got;
    const S3Answer get = client_->Get(c.key, got, c.size);
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_TRUE(got == bytes);
    if (c.size > 0) {
      std::vector<unsigned char> unused;
      const S3Answer tooLarge = client_->Get(c.key, unused, c.size - 1);
      EXPECT_EQ(tooLarge.status, 0);
      EXPECT_FALSE(tooLarge.error.empty());
    }

    EXPECT_EQ(client_->Delete(c.key).status, 204);
    EXPECT_EQ(client_->Get(c.key, got, c.size).status, 404);
    EXPECT_EQ(client_->Head(c.key, size).status, 404);
  }
}

TEST_F(S3ClientTest, TheStoreRefusesBytesThatDoNotMatchTheirMd5) {
  const std::vector<unsigned char> bytes = RandomBytes(1000);
  const std::vector<unsigned char> other = RandomBytes(999);
  const S3Answer put = client_->Put("digest/wrong", bytes, Md5Of(other));
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.error, "BadDigest");
  int64_t size = 0;
  EXPECT_EQ(client_->Head("digest/wrong", size).status, 404);
  EXPECT_EQ(client_->Put("digest/wrong", bytes, "not an md5").status, 0);
}

TEST_F(S3ClientTest, AWrongSecretIsRefusedAndNeverShown) {
  const std::string wrongSecret = "WrongSecretWrongSecretWrongSecret0123456";
  CS3Client stranger(Location(), {gateway_->Keys().accessKey, wrongSecret});
  const std::vector<unsigned char> bytes = RandomBytes(10);
  const S3Answer put = stranger.Put("secret/no", bytes, Md5Of(bytes));
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.error.find(wrongSecret), std::string::npos);
  EXPECT_EQ(put.error.find(gateway_->Keys().secretKey), std::string::npos);
  int64_t size = 0;
  EXPECT_EQ(client_->Head("secret/no", size).status, 404);
}

TEST_F(S3ClientTest, ListingPagesThroughAPrefix) {
  std::vector<S3Object> expected;
  for (int i = 0; i < 7; ++i) expected.push_back({"listed/" + std::to_string(i), i + 1});
  for (const S3Object& object : expected) {
    const std::vector<unsigned char> bytes = RandomBytes(static_cast<std::size_t>(object.size));
    ASSERT_TRUE(client_->Put(object.key, bytes, Md5Of(bytes)).Ok());
  }
  const std::vector<unsigned char> outside = RandomBytes(3);
  // Starts with "listed" but not with the prefix "listed/".
  ASSERT_TRUE(client_->Put("listedness", outside, Md5Of(outside)).Ok());

  client_->SetListPageSize(3);
  std::vector<S3Object> listed;
  int pages = 0;
  bool truncated = true;
  while (truncated && pages < 10) {
    std::vector<S3Object> page;
    const S3Answer answer = client_->List("listed/", listed.empty() ? "" : listed.back().key, page, truncated);
    ASSERT_TRUE(answer.Ok()) << answer.status << " " << answer.error;
    ASSERT_LE(page.size(), 3u);
    listed.insert(listed.end(), page.begin(), page.end());
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].key, expected[i].key);
    EXPECT_EQ(listed[i].size, expected[i].size);
  }
}

TEST_F(S3ClientTest, ThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "threads/" + std::to_string(t) + "/" + std::to_string(i);
        const std::vector<unsigned char> bytes = RandomBytes(static_cast<std::size_t>(100 * t + i + 1));
        std::vector<unsigned char> got;
        const bool ok = client_->Put(key, bytes, Md5Of(bytes)).Ok() && client_->Get(key, got, 1 << 20).Ok() &&
                        got == bytes && client_->Delete(key).status == 204;
        failures[t] += ok ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Leaves the gateway running again, so that tests after it find it up.
TEST_F(S3ClientTest, AKilledGatewayFailsFastAndTheClientReconnectsAfterItsRestart) {
  const std::vector<unsigned char> bytes = RandomBytes(100);
  ASSERT_TRUE(client_->Put("restart/kept", bytes, Md5Of(bytes)).Ok());  // the connection is now kept

  gateway_->KillGateway();
  const Clock::time_point start = Clock::now();
  std::vector<unsigned char> got;
  const S3Answer lost = client_->Get("restart/kept", got, 1000);
  EXPECT_EQ(lost.status, 0);
  EXPECT_FALSE(lost.error.empty());
  EXPECT_LT(SecondsSince(start), 6.0);

  std::string error;
  ASSERT_TRUE(gateway_->RestartGateway(error)) << error;
  const S3Answer back = client_->Get("restart/kept", got, 1000);
  EXPECT_EQ(back.status, 200) << back.error;
  EXPECT_TRUE(got == bytes);

  // A restart the client never saw: its kept connection is dead when a write starts.
  gateway_->KillGateway();
  ASSERT_TRUE(gateway_->RestartGateway(error)) << error;
  const std::vector<unsigned char> more = RandomBytes(5000);
  const S3Answer put = client_->Put("restart/after", more, Md5Of(more));
  EXPECT_EQ(put.status, 200) << put.error;
  EXPECT_EQ(client_->Get("restart/after", got, 10000).status, 200);
  EXPECT_TRUE(got == more);
}

// ---- the location and the keys ----

TEST(S3LocationTest, GoodAndBadLocations) {
  struct Good {
    std::string text, endpoint, bucket, region;
  };
  for (const Good& good : {
           Good{"s3://chunks?endpoint=http://127.0.0.1:7480", "http://127.0.0.1:7480", "chunks", "default"},
           Good{"s3://vessa-chunks.1?endpoint=http://store:80&region=eu", "http://store:80", "vessa-chunks.1", "eu"},
           Good{"s3://abc?region=zg&endpoint=https://store.example", "https://store.example", "abc", "zg"},
       }) {
    SCOPED_TRACE(good.text);
    S3Location location;
    std::string error;
    ASSERT_TRUE(ParseS3Location(good.text, location, error)) << error;
    EXPECT_EQ(location.endpoint, good.endpoint);
    EXPECT_EQ(location.bucket, good.bucket);
    EXPECT_EQ(location.region, good.region);
  }
  for (const std::string bad : {
           "", "http://127.0.0.1:7480/chunks", "s3://chunks", "s3://chunks?", "s3://Chunks?endpoint=http://h:1",
           "s3://ab?endpoint=http://h:1", "s3://-chunks?endpoint=http://h:1", "s3://chunks?endpoint=ftp://h:1",
           "s3://chunks?endpoint=http://h:1/", "s3://chunks?endpoint=http://h:1/path", "s3://chunks?endpoint=http://h:0",
           "s3://chunks?endpoint=http://h:99999", "s3://chunks?endpoint=http://h:x", "s3://chunks?endpoint=http://:80",
           "s3://chunks?endpoint=", "s3://chunks?region=eu", "s3://chunks?endpoint=http://h:1&colour=red",
           "s3://chunks?endpoint=http://h:1&endpoint=http://g:2", "s3://chunks?endpoint=http://h:1&region=",
           "s3://chunks/key?endpoint=http://h:1"}) {
    SCOPED_TRACE(bad);
    S3Location location{"untouched", "untouched", "untouched"};
    std::string error;
    EXPECT_FALSE(ParseS3Location(bad, location, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(location.endpoint, "untouched");
  }
}

TEST(S3KeysTest, KeyFilesMustBePrivateAndComplete) {
  const std::string secret = "Sup3rSecretValue";
  TempDir folder;
  struct Case {
    std::string name, content;
    mode_t mode;
    bool accepted;
  };
  const std::string both = "access_key = AKID\nsecret_key=" + secret + "\n";
  for (const Case& c : {Case{"600", both, 0600, true}, Case{"400", "# keys\r\n" + both, 0400, true},
                        Case{"644", both, 0644, false}, Case{"640", both, 0640, false}, Case{"604", both, 0604, false},
                        Case{"no-secret", "access_key=AKID\n", 0600, false},
                        Case{"empty-secret", "access_key=AKID\nsecret_key=\n", 0600, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.name;
    WriteFile(path, c.content);
    chmod(path.c_str(), c.mode);
    S3Keys keys;
    std::string error;
    EXPECT_EQ(LoadS3Keys(path, keys, error), c.accepted) << error;
    if (c.accepted) {
      EXPECT_EQ(keys.accessKey, "AKID");
      EXPECT_EQ(keys.secretKey, secret);
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
  S3Keys keys;
  std::string error;
  EXPECT_FALSE(LoadS3Keys(folder.path(), keys, error));  // a folder
  EXPECT_FALSE(LoadS3Keys(folder / "missing", keys, error));
  EXPECT_FALSE(error.empty());
}

TEST(S3KeysTest, WithoutAFileTheEnvironmentGivesTheKeys) {
  const std::string secret = "EnvSecretValue";
  setenv("VESSA_S3_ACCESS_KEY", "AKENV", 1);
  setenv("VESSA_S3_SECRET_KEY", secret.c_str(), 1);
  S3Keys keys;
  std::string error;
  EXPECT_TRUE(LoadS3Keys("", keys, error)) << error;
  EXPECT_EQ(keys.accessKey, "AKENV");
  EXPECT_EQ(keys.secretKey, secret);

  unsetenv("VESSA_S3_SECRET_KEY");
  EXPECT_FALSE(LoadS3Keys("", keys, error));
  EXPECT_NE(error.find("VESSA_S3_SECRET_KEY"), std::string::npos);
  unsetenv("VESSA_S3_ACCESS_KEY");
}
