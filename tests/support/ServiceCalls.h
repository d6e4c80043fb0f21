#pragma once
// A client of vessa-service built from the project's own protocol classes:
// login, the upload dialogue as the sync engine runs it, and files cut into
// chunks as the client cuts them. For tests and benchmarks that talk to the
// service without a sync engine.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "protocol/Auth.h"
#include "protocol/Back.h"
#include "protocol/Transmitter.h"

// One logged-in computer of one user.
struct ServiceClient {
  std::string user;
  std::string password;
  std::string passport;
  std::string hostId;
  std::string root;  // the user's server root
  std::string backUrl, transmitterUrl, heartbeatUrl;
  CBack back;
  CTransmitter transmitter;
};

// A file as the client cuts it: 4 MiB chunks with keys and block lists.
struct ClientFile {
  CFileInfo info;
  std::map<std::string, std::string> bytes;  // chunk key -> chunk bytes
};
ClientFile DescribeFile(const std::string& serverPath, const std::string& content, int64_t mtime = 100);
ClientFile DescribeFolder(const std::string& serverPath);
// `size` bytes that differ from run to run of a seed.
std::string TestBytes(size_t size, unsigned seed);

// Authenticates at `loginUrl`, registers the host `computer`, logs in and
// fetches the root. False with `error` naming the step that failed.
bool ConnectClient(const std::string& loginUrl, const std::string& computer, ServiceClient& client,
                   std::string& error);

// Told the name and the time of each call a dialogue made.
using CallObserver = std::function<void(const char* call, std::chrono::nanoseconds took)>;

// The upload dialogue: announce, send each chunk asked for (as a delta
// against `old`'s signature when `delta`), report it, until the service
// says something else than "upload_chunk". The last step's word
// ("all_chunk_exist", "move_conflic_file", or "failed..." when a call
// failed); `sent` counts the chunks sent.
std::string UploadFile(ServiceClient& client, const ClientFile& file, const CFileInfo* old = nullptr,
                       bool delta = false, int* sent = nullptr, const CallObserver& observe = {});
