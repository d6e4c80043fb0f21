/*
 * Adapts CS3Client to the IChunkObjects interface so that each chunk's bytes live as one object in
 * a bucket, filed under ChunkObjectKey(md5, storageKey). Every entry point first refuses a
 * malformed storage key or an MD5 that is not 32 characters. It then maps the client's S3Answer
 * onto the interface's results: a Stored code, null bytes, or false with an error text built by
 * Describe. InitService and CService::Start call Prepare, which creates the bucket, before
 * anything is stored.
 */
#include "service/S3Objects.h"

#include <utility>
#include <vector>

#include "service/Identifiers.h"

namespace {

constexpr std::size_t kMostChunkBytes = 4194304;

// Holds the bytes of a downloaded object so that Read can hand them out as IHeldBytes; the vector
// is moved in, so data() stays valid as long as the holder lives.
class COwnedBytes : public IHeldBytes {
 public:
  explicit COwnedBytes(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  const unsigned char* data() const override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Status 0 means no HTTP answer came, so only curl's text is given; otherwise the result reads
// like "HTTP 403 AccessDenied".
std::string Describe(const S3Answer& answer) {
  return answer.status ? "HTTP " + std::to_string(answer.status) + " " + answer.error : answer.error;
}

class CS3Objects : public IChunkObjects {
 public:
  CS3Objects(S3Location location, S3Keys keys) : client_(std::move(location), std::move(keys)) {}

  bool Prepare(std::string& error) override {
    const S3Answer answer = client_.CreateBucket();
    if (!answer.Ok()) error = "cannot make the bucket: " + Describe(answer);
    return answer.Ok();
  }

  Stored Store(const std::string& md5, const std::string& storageKey, std::span<const unsigned char> bytes,
               std::string& error) override {
    // ChunkObjectKey splices both texts into the object key unchecked, so a bad one is refused
    // here, before any request is made.
    if (!IsStorageKey(storageKey) || md5.size() != 32) {
      error = "invalid chunk name";
      return Stored::kDiskError;
    }
    // Checked here too: the store would refuse the bytes anyway, but only
    // after they crossed the network.
    if (Md5Lower(bytes.data(), bytes.size()) != md5) return Stored::kWrongContent;
    const S3Answer answer = client_.Put(ChunkObjectKey(md5, storageKey), bytes, md5);
    if (answer.Ok()) return Stored::kOk;
    error = "cannot store the chunk: " + Describe(answer);
    // BadDigest is the store's code for a Content-MD5 that disagrees with the received bytes, so
    // it counts as wrong content rather than a storage failure.
    return answer.error == "BadDigest" ? Stored::kWrongContent : Stored::kDiskError;
  }

  std::shared_ptr<const IHeldBytes> Read(const std::string& md5, const std::string& storageKey) override {
    if (!IsStorageKey(storageKey) || md5.size() != 32) return nullptr;
    std::vector<unsigned char> bytes;
    // A missing object (404), a transport failure and an object above kMostChunkBytes all give
    // null, and the caller cannot tell them apart.
    if (!client_.Get(ChunkObjectKey(md5, storageKey), bytes, kMostChunkBytes).Ok()) return nullptr;
    return std::make_shared<COwnedBytes>(std::move(bytes));
  }

  bool Remove(const std::string& md5, const std::string& storageKey) override {
    if (!IsStorageKey(storageKey) || md5.size() != 32) return false;
    const S3Answer answer = client_.Delete(ChunkObjectKey(md5, storageKey));
    // A 404 counts as removed, so removing the same chunk twice succeeds.
    return answer.Ok() || answer.status == 404;
  }

  bool ListKeys(std::vector<std::string>& storageKeys, std::string& error) override {
    std::string after;
    // Pages are chained: each request starts after the full key of the previous page's last
    // object, and List sets `more` from the truncated flag.
    for (bool more = true; more;) {
      std::vector<S3Object> page;
      const S3Answer answer = client_.List("c/", after, page, more);
      if (!answer.Ok()) {
        error = "cannot list the bucket: " + Describe(answer);
        return false;
      }
      // Keys have the form c/XX/MD5/STORAGEKEY, so the text after the last slash is the storage
      // key; for example, "c/0f/0f3a.../k7" gives "k7".
      for (const S3Object& object : page) storageKeys.push_back(object.key.substr(object.key.rfind('/') + 1));
      // An empty page ends the loop even when the store reports more, so the loop cannot repeat
      // with an unchanged `after`.
      if (page.empty()) break;
      after = page.back().key;
    }
    return true;
  }

  bool Healthy(std::string& error) override {
    int64_t size = 0;
    // HEAD of a key that need not exist: a 404 still shows that the store answered, while status 0
    // or any other failure is reported as unhealthy.
    const S3Answer answer = client_.Head("healthz", size);
    if (answer.Ok() || answer.status == 404) return true;
    error = Describe(answer);
    return false;
  }

  // A shared store makes CService::StartSweeper remove objects that no stored row names.
  bool Shared() const override { return true; }

 private:
  CS3Client client_;
};

}  // namespace

std::unique_ptr<IChunkObjects> MakeS3Objects(S3Location location, S3Keys keys) {
  return std::make_unique<CS3Objects>(std::move(location), std::move(keys));
}

// Objects are filed under their MD5 and then their storage key: a key is
// never reused, so an object, once written, never changes, and a listing of
// one MD5 shows every object ever stored for that content.
std::string ChunkObjectKey(const std::string& md5, const std::string& storageKey) {
  // For example, MD5 "0f3a..." and key "k7" give "c/0f/0f3a.../k7"; the two-digit level spreads
  // the objects over the prefixes that the MD5's first two digits allow.
  return "c/" + md5.substr(0, 2) + "/" + md5 + "/" + storageKey;
}
