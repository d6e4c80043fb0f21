#include "service/S3Client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/Util.h"

namespace {

// The connect limit is 5 s and the whole call may take at most 120 s.
constexpr long kConnectTimeoutMs = 5000;
constexpr long kWholeCallTimeoutMs = 120000;
// Used with a speed limit of 1 byte per second: a transfer that moves less than that for 30 s is
// abandoned.
constexpr long kStallSeconds = 30;
// What an error answer's body may hold: the store's XML is a few hundred bytes.
constexpr std::size_t kMostErrorBody = 64 * 1024;

// ---- the location and the keys ----

// ASCII only, whatever the locale says.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); }
// These are the unreserved characters of RFC 3986, which percent-encoding leaves as they are.
bool IsUnreserved(char c) {
  return IsLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~';
}

// "my.bucket-1" passes. "ab" is too short, and "-ab" fails because it does not begin with a letter
// or digit.
bool ValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  const auto allowed = [](char c) { return IsLowerOrDigit(c) || c == '-' || c == '.'; };
  return std::all_of(name.begin(), name.end(), allowed) && IsLowerOrDigit(name.front()) &&
         IsLowerOrDigit(name.back());
}

// "http://HOST[:PORT]" or "https://...", no path, no trailing slash.
bool ValidEndpoint(const std::string& endpoint, std::string& error) {
  const std::size_t schemeEnd = endpoint.find("://");
  // With no "://" the scheme is empty and is refused, so the substr below always follows a real
  // "://".
  const std::string scheme = schemeEnd == std::string::npos ? "" : endpoint.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") {
    error = "the endpoint \"" + endpoint + "\" does not start with http:// or https://";
    return false;
  }
  const std::string authority = endpoint.substr(schemeEnd + 3);
  if (authority.empty() || authority.front() == ':') {
    error = "the endpoint \"" + endpoint + "\" names no host";
    return false;
  }
  if (authority.find_first_of("/?#@ ") != std::string::npos) {
    error = "the endpoint \"" + endpoint + "\" must be scheme://HOST[:PORT] alone (no path, no trailing slash)";
    return false;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
    if (!digits || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      error = "the endpoint \"" + endpoint + "\" has no valid port";
      return false;
    }
  }
  return true;
}

// Reads "name=value" parameters of the location's query into `location`.
bool ReadLocationQuery(const std::string& query, S3Location& location, std::string& error) {
  bool sawEndpoint = false, sawRegion = false;
  std::size_t start = 0;
  // Reads every '&'-separated pair, including a last or empty one. An empty query or a trailing
  // '&' yields the empty name, which is refused as unknown. After the last pair, start becomes
  // size()+1 and the loop ends.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    const std::string name = pair.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
    if (name != "endpoint" && name != "region") {
      error = "unknown parameter \"" + name + "\" (only endpoint and region)";
      return false;
    }
    bool& seen = name == "endpoint" ? sawEndpoint : sawRegion;
    if (seen) {
      error = "the parameter " + name + " is given twice";
      return false;
    }
    if (value.empty()) {
      error = "the parameter " + name + " has no value";
      return false;
    }
    seen = true;
    (name == "endpoint" ? location.endpoint : location.region) = value;
    start = end + 1;
  }
  // The region is optional; the endpoint is required and must pass ValidEndpoint.
  if (!sawEndpoint) error = "no endpoint=http://HOST:PORT parameter";
  return sawEndpoint && ValidEndpoint(location.endpoint, error);
}

std::string Trimmed(const std::string& text) {
  // Strips spaces, tabs and carriage returns from both ends; a blank line becomes "".
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file's content when it is a regular file only its owner may read.
bool ReadPrivateFile(const std::string& path, std::string& content, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The checks use fstat on the opened
  // descriptor, so they apply to the very file that is then read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  bool ok = fstat(fd, &status) == 0;
  if (!ok || !S_ISREG(status.st_mode)) {
    error = "the key file " + path + " is not a regular file";
  } else if ((status.st_mode & 077) != 0) {
    error = "the key file " + path + " may be read by others (mode " +
            std::to_string((status.st_mode >> 6) & 7) + std::to_string((status.st_mode >> 3) & 7) +
            std::to_string(status.st_mode & 7) + "): make it 600";
  } else {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) error = "cannot read the key file " + path + ": " + std::strerror(errno);
  }
  close(fd);
  // Success means no error was set, so `error` must be empty on entry, as LoadS3Keys ensures.
  return error.empty();
}

// Takes key=value lines, skipping blank lines, '#' lines and lines without '='. A later duplicate
// key overrides an earlier one. Both keys must end up non-empty.
bool ParseKeyLines(const std::string& content, const std::string& path, S3Keys& keys, std::string& error) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    const std::string line = Trimmed(content.substr(start, end - start));
    const std::size_t equals = line.find('=');
    if (!line.empty() && line.front() != '#' && equals != std::string::npos)
      values[Trimmed(line.substr(0, equals))] = Trimmed(line.substr(equals + 1));
    start = end + 1;
  }
  for (const char* name : {"access_key", "secret_key"}) {
    if (values[name].empty()) {
      error = "the key file " + path + " has no " + name + "=... line";
      return false;
    }
  }
  keys = {values["access_key"], values["secret_key"]};
  return true;
}

// Both variables must be set and non-empty. They are read a second time only after both have
// passed.
bool KeysFromEnvironment(S3Keys& keys, std::string& error) {
  for (const char* name : {"VESSA_S3_ACCESS_KEY", "VESSA_S3_SECRET_KEY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
      error = std::string("no key file given and ") + name + " is not set";
      return false;
    }
  }
  keys = {std::getenv("VESSA_S3_ACCESS_KEY"), std::getenv("VESSA_S3_SECRET_KEY")};
  return true;
}

// ---- requests ----

// RFC 3986 percent-encoding as Signature V4 wants it: unreserved characters
// stay, everything else (and "/" unless it separates a key's parts) becomes
// %XX in upper case.
std::string PercentEncoded(const std::string& text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (IsUnreserved(c) || (keepSlash && c == '/')) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Lower-case hex of the SHA-256 digest, 64 characters. An empty span hashes the empty input, as a
// request with no body needs.
std::string Sha256Hex(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The store's <Code> of an error answer, or "HTTP <status>" when it sent none.
std::string StoreErrorCode(int status, const std::vector<unsigned char>& body) {
  pugi::xml_document document;
  if (!body.empty() && document.load_buffer(body.data(), body.size())) {
    const std::string code = document.child("Error").child_value("Code");
    if (!code.empty()) return code;
  }
  return "HTTP " + std::to_string(status);
}

}  // namespace

bool ParseS3Location(const std::string& text, S3Location& location, std::string& error) {
  static const std::string kScheme = "s3://";
  error.clear();
  if (text.compare(0, kScheme.size(), kScheme) != 0) {
    error = "an S3 location starts with s3://";
    return false;
  }
  const std::size_t question = text.find('?');
  S3Location parsed;
  parsed.bucket = text.substr(kScheme.size(), question == std::string::npos ? std::string::npos
                                                                            : question - kScheme.size());
  if (!ValidBucketName(parsed.bucket)) {
    error = "\"" + parsed.bucket + "\" is no bucket name (3 to 63 of a-z 0-9 . -, a letter or digit at each end)";
    return false;
  }
  if (question == std::string::npos) {
    error = "no endpoint: s3://" + parsed.bucket + "?endpoint=http://HOST:PORT";
    return false;
  }
  if (!ReadLocationQuery(text.substr(question + 1), parsed, error)) return false;
  location = parsed;
  return true;
}

bool LoadS3Keys(const std::string& keyFile, S3Keys& keys, std::string& error) {
  error.clear();
  // An empty key file path means the keys come from the environment.
  if (keyFile.empty()) return KeysFromEnvironment(keys, error);
  std::string content;
  return ReadPrivateFile(keyFile, content, error) && ParseKeyLines(content, keyFile, keys, error);
}

// One easy handle per calling thread: each keeps its connection open between
// calls. A thread's handle lives as long as the client.
struct CS3Client::Connections {
  std::mutex mutex;
  std::unordered_map<std::thread::id, CURL*> handles;

  ~Connections() {
    for (auto& [thread, handle] : handles) curl_easy_cleanup(handle);
  }
  CURL* ForThisThread() {
    std::lock_guard lock(mutex);
    CURL*& handle = handles[std::this_thread::get_id()];
    if (!handle) handle = curl_easy_init();
    return handle;
  }
};

struct CS3Client::Request {
  const char* method = "GET";
  std::string key;  // "" for the bucket itself
  std::string query;  // canonical: keys sorted, values percent-encoded
  std::span<const unsigned char> upload;
  std::string md5Base64;  // sent as Content-MD5 when not empty
  bool headOnly = false;
  // The cap for a successful answer's body; error answers always use kMostErrorBody.
  std::size_t mostBody = kMostErrorBody;  // for a successful answer

  // Filled by Perform.
  CURL* handle = nullptr;
  // The number of upload bytes already handed to curl; Send advances it and Rewind resets it.
  std::size_t sent = 0;
  std::vector<unsigned char> body;
  bool bodyTooLarge = false;

  // Runs after curl_easy_reset, so GET needs no option. PUT uploads with a known size, which is 0
  // for CreateBucket. HEAD sets NOBODY, and DELETE goes through CUSTOMREQUEST.
  void SetMethod() {
    if (std::strcmp(method, "PUT") == 0) {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Send);
      curl_easy_setopt(handle, CURLOPT_READDATA, this);
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Rewind);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
    } else if (headOnly) {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(method, "GET") != 0) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    }
  }

  S3Answer Outcome(CURLcode result, const char* curlError) const {
    // Checked first, because a Receive that returns 0 also makes curl fail, and this message says
    // why.
    if (bodyTooLarge) return {0, "the answer is larger than " + std::to_string(mostBody) + " bytes"};
    // curl's own error text when it filled the buffer, otherwise the generic text for the code.
    if (result != CURLE_OK) return {0, *curlError ? curlError : curl_easy_strerror(result)};
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    S3Answer answer{static_cast<int>(status), ""};
    // A status that is not Ok carries the store's error code, or "HTTP <status>".
    if (!answer.Ok()) answer.error = StoreErrorCode(answer.status, body);
    return answer;
  }

  static std::size_t Receive(char* data, std::size_t size, std::size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    long status = 0;
    curl_easy_getinfo(request.handle, CURLINFO_RESPONSE_CODE, &status);
    // The cap depends on the status already received. A Get with a 1 MiB cap that answers 404
    // keeps at most 64 KiB of the error body.
    const std::size_t most = status >= 200 && status < 300 ? request.mostBody : kMostErrorBody;
    if (request.body.size() + size * count > most) {
      request.bodyTooLarge = true;
      return 0;  // ends the transfer
    }
    request.body.insert(request.body.end(), data, data + size * count);
    return size * count;
  }
  static std::size_t Send(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& request = *static_cast<Request*>(self);
    // Returns 0 once all bytes are sent, which ends the upload.
    const std::size_t piece = std::min(size * count, request.upload.size() - request.sent);
    std::memcpy(buffer, request.upload.data() + request.sent, piece);
    request.sent += piece;
    return piece;
  }
  // curl rewinds when it sends again on a fresh connection after a kept one proved dead.
  static int Rewind(void* self, curl_off_t offset, int origin) {
    auto& request = *static_cast<Request*>(self);
    // Only an absolute position within the upload is accepted; anything else fails the resend.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > request.upload.size())
      return CURL_SEEKFUNC_FAIL;
    request.sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

CS3Client::CS3Client(S3Location location, S3Keys keys)
    : location_(std::move(location)), keys_(std::move(keys)), connections_(std::make_unique<Connections>()) {}

CS3Client::~CS3Client() = default;

std::string CS3Client::Url(const std::string& key, const std::string& query) const {
  std::string url = location_.endpoint + "/" + location_.bucket;
  if (!key.empty()) url += "/" + PercentEncoded(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

// The reset clears the previous request's options on this thread's handle. The error buffer,
// headers and URL live on this stack frame, long enough for curl_easy_perform.
S3Answer CS3Client::Perform(Request& request) {
  CURL* handle = connections_->ForThisThread();
  curl_easy_reset(handle);  // keeps the connection cache
  request.handle = handle;
  const std::string url = Url(request.key, request.query);
  // The signing string gives the provider, then the region, then the service, in curl's
  // CURLOPT_AWS_SIGV4 form.
  const std::string signing = "aws:amz:" + location_.region + ":s3";
  char curlError[CURL_ERROR_SIZE] = "";
  // The gateway refuses a request without the payload's hash (403), and
  // curl signs the hash it finds there.
  curl_slist* headers = curl_slist_append(nullptr, ("x-amz-content-sha256: " + Sha256Hex(request.upload)).c_str());
  if (!request.md5Base64.empty()) headers = curl_slist_append(headers, ("Content-MD5: " + request.md5Base64).c_str());
  // "Expect: 100-continue" stays as curl sets it: blanked, curl 7.88 still
  // signs it but does not send it, and the gateway answers 403.

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The store is reached directly: a user's proxy settings are no business of the service.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // With several threads performing, curl must not use signals for its timeouts.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signing.c_str());
  curl_easy_setopt(handle, CURLOPT_USERNAME, keys_.accessKey.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, keys_.secretKey.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kWholeCallTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Request::Receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request);
  request.SetMethod();

  const CURLcode result = curl_easy_perform(handle);
  // The header list may be freed only after the transfer has finished.
  curl_slist_free_all(headers);
  return request.Outcome(result, curlError);
}

S3Answer CS3Client::CreateBucket() {
  Request request;
  request.method = "PUT";
  // An empty key addresses the bucket itself.
  S3Answer answer = Perform(request);
  // Other stores than radosgw say so with 409 where radosgw answers 200.
  if (answer.status == 409 && answer.error == "BucketAlreadyOwnedByYou") answer = {200, ""};
  return answer;
}

S3Answer CS3Client::Put(const std::string& key, std::span<const unsigned char> bytes, const std::string& md5Hex) {
  unsigned char md5[16];
  // An invalid MD5 fails with status 0 before any request is made. The 16 bytes are sent
  // base64-encoded as Content-MD5, so the store can check the body.
  if (!CUtil::HexToBytes(md5Hex, md5)) return {0, "the MD5 \"" + md5Hex + "\" is not 32 hex digits"};
  Request request;
  request.method = "PUT";
  request.key = key;
  request.upload = bytes;
  CUtil::Base64Encode(md5, sizeof md5, request.md5Base64);
  return Perform(request);
}

S3Answer CS3Client::Get(const std::string& key, std::vector<unsigned char>& bytes, std::size_t maxSize) {
  Request request;
  request.key = key;
  request.mostBody = maxSize;
  S3Answer answer = Perform(request);
  // The body is moved out only on success; an answer larger than maxSize fails with status 0.
  if (answer.Ok()) bytes = std::move(request.body);
  return answer;
}

S3Answer CS3Client::Head(const std::string& key, int64_t& size) {
  Request request;
  request.method = "HEAD";
  request.key = key;
  request.headOnly = true;
  S3Answer answer = Perform(request);
  curl_off_t length = -1;
  // The handle is still this thread's after Perform, so its info can be read. A missing length
  // reads as -1 and becomes an error.
  if (answer.Ok() && curl_easy_getinfo(request.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    size = length;
  } else if (answer.Ok()) {
    answer = {0, "the store's answer gives no Content-Length"};
  }
  return answer;
}

S3Answer CS3Client::Delete(const std::string& key) {
  Request request;
  request.method = "DELETE";
  request.key = key;
  return Perform(request);
}

S3Answer CS3Client::List(const std::string& prefix, const std::string& startAfter, std::vector<S3Object>& objects,
                         bool& truncated) {
  Request request;
  // A listing may be far longer than an error body, so it gets its own cap.
  request.mostBody = 16 * 1024 * 1024;  // a thousand entries take about 300 KiB
  // Parameters in the order Signature V4 signs them.
  request.query = "list-type=2&max-keys=" + std::to_string(listPageSize_) + "&prefix=" + PercentEncoded(prefix, false);
  if (!startAfter.empty()) request.query += "&start-after=" + PercentEncoded(startAfter, false);
  S3Answer answer = Perform(request);
  if (!answer.Ok()) return answer;
  pugi::xml_document document;
  if (!document.load_buffer(request.body.data(), request.body.size())) return {0, "the listing is no XML"};
  const pugi::xml_node result = document.child("ListBucketResult");
  if (!result) return {0, "the listing has no ListBucketResult"};
  // `objects` is cleared only once the XML has parsed, so a failed call leaves the caller's list
  // as it was.
  objects.clear();
  for (const pugi::xml_node entry : result.children("Contents"))
    objects.push_back({entry.child_value("Key"), std::strtoll(entry.child_value("Size"), nullptr, 10)});
  // Only the exact text "true" counts as truncated.
  truncated = std::string(result.child_value("IsTruncated")) == "true";
  return answer;
}
