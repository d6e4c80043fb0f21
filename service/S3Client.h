#pragma once
// A small client of an S3-compatible object store (radosgw here) for the
// chunk bytes: path-style URLs (ENDPOINT/BUCKET/KEY), requests signed with
// AWS Signature V4 by libcurl. Secrets never reach a URL, a log line or an
// error text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct S3Location {
  std::string endpoint;            // "http://127.0.0.1:7480" (no trailing slash)
  std::string bucket;
  // The region requests are signed for. radosgw accepts its zonegroup's name,
  // which is "default" on a gateway set up without a realm.
  std::string region = "default";
};
struct S3Keys {
  std::string accessKey, secretKey;
};
// "s3://BUCKET?endpoint=http://HOST:PORT[&region=R]"; false with `error` on anything else (say what is wrong).
bool ParseS3Location(const std::string& text, S3Location& location, std::string& error);
// The keys from `keyFile` (lines "access_key=..." and "secret_key=..."), which must be a regular file of mode 600
// or stricter (refused otherwise, as ssh refuses a readable key), or, when `keyFile` is empty, from the environment
// variables VESSA_S3_ACCESS_KEY and VESSA_S3_SECRET_KEY. False with `error` (never containing the secret).
bool LoadS3Keys(const std::string& keyFile, S3Keys& keys, std::string& error);

struct S3Answer {
  int status = 0;     // the HTTP status; 0 when no answer came (connection refused, stalled, reset)
  std::string error;  // curl's text or the store's <Code>, for the log; never a key
  bool Ok() const { return status >= 200 && status < 300; }
};
struct S3Object {
  std::string key;
  int64_t size = 0;
};

// Thread-safe; each calling thread keeps its own connection to the store and reuses it (keep-alive).
// Calls give up when no byte moves for 30 s and after 120 s in all; connecting gives up after 5 s.
class CS3Client {
 public:
  CS3Client(S3Location location, S3Keys keys);
  ~CS3Client();
  CS3Client(const CS3Client&) = delete;
  CS3Client& operator=(const CS3Client&) = delete;

  S3Answer CreateBucket();  // Ok also when the bucket exists and is ours
  // PUT with Content-MD5 (base64 of the binary MD5 given as 32 hex digits) so the store checks the bytes too.
  S3Answer Put(const std::string& key, std::span<const unsigned char> bytes, const std::string& md5Hex);
  // The object's bytes; status 404 when missing; fails (status 0, error) when it is larger than maxSize.
  S3Answer Get(const std::string& key, std::vector<unsigned char>& bytes, std::size_t maxSize);
  S3Answer Head(const std::string& key, int64_t& size);
  S3Answer Delete(const std::string& key);  // 204 when deleted; the gateway answers 204 for a missing key too
  // One page (at most ListPageSize()) of the objects whose keys start with `prefix`, after `startAfter`
  // (ListObjectsV2); `truncated` when more follow.
  S3Answer List(const std::string& prefix, const std::string& startAfter, std::vector<S3Object>& objects,
                bool& truncated);

  // 1000, the most the store gives; smaller pages let a test see paging without a thousand objects.
  void SetListPageSize(int maxKeys) { listPageSize_ = maxKeys; }
  int ListPageSize() const { return listPageSize_; }

 private:
  struct Request;
  struct Connections;
  S3Answer Perform(Request& request);
  std::string Url(const std::string& key, const std::string& query) const;

  S3Location location_;
  S3Keys keys_;
  int listPageSize_ = 1000;
  std::unique_ptr<Connections> connections_;
};
