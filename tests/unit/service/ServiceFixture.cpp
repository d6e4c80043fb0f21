/*
 * Builds an in-process service over a temporary data folder for each test and drives it the way a
 * client would. SetUp creates a fresh PostgreSQL database when the tests use PostgreSQL,
 * initializes the data folder and starts the service through Restart. Restart records the options
 * in running_, so that Admin points the administration commands at the same data folder, database
 * and chunk location as the running instance. Connect, Upload, Describe, List and Fetch go through
 * the client classes over loopback HTTP. StoredChunk, Counter and ServiceLog read what the service
 * left on disk or reports in its statistics.
 */
#include "tests/unit/service/ServiceFixture.h"

#include <sstream>

#include "service/Admin.h"
#include "store/ChunkBuffer.h"

// The chunk store takes the given objects, or objects over the options' chunk folder when none are
// given. Members are built in declaration order (db, chunks, accounts, tree, uploads), so every
// store finds the ones it takes already constructed.
ServiceStores::ServiceStores(const ServiceOptions& options, std::unique_ptr<IChunkObjects> objects)
    : chunks(db, objects ? std::move(objects) : MakeFolderObjects(ChunkFolder(options.dataFolder))),
      accounts(db),
      tree(db, accounts, chunks),
      uploads(db, tree, chunks) {
  std::string error;
  // The database is opened only after the stores are built, at the path the options name. A
  // failure is recorded as a non-fatal expectation, so the constructor still completes.
  EXPECT_TRUE(db.Open(DatabaseOf(options.dataFolder, options.database), false, error)) << error;
}

ServiceOptions ServiceFixture::Options() const {
  ServiceOptions options;
  // Always the same subfolder of the fixture's temporary folder, so a restarted service finds the
  // stores SetUp created.
  options.dataFolder = data_ / "service";
  options.database = database_;
  // Port 0 here; Url reads back the port the running service actually has.
  options.port = 0;
  return options;
}

void ServiceFixture::SetUp() {
  std::string error;
  if (TestsUsePostgres()) {
    // Each test gets a database of its own. An empty URL means creation failed, and the assertion
    // ends SetUp there.
    database_ = NewTestDatabase(error);
    ASSERT_NE(database_, "") << error;
  }
  ASSERT_TRUE(InitDataFolder(data_ / "service", error, database_)) << error;
  Restart(Options());
}

void ServiceFixture::TearDown() { service_.reset(); }

void ServiceFixture::Restart(const ServiceOptions& options) {
  // The old instance is destroyed before the new one is built, so two fixture instances never run
  // at once on these stores.
  service_.reset();
  // Admin reads these options, so they must describe the instance that is actually running.
  running_ = options;
  service_ = std::make_unique<CService>(options);
  std::string error;
  ASSERT_TRUE(service_->Start(error)) << error;
}

std::string ServiceFixture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(service_->Port()) + path;
}

int ServiceFixture::Admin(std::vector<std::string> args, std::string* out) {
  // Each option is inserted at the front. With a database and a chunk folder set, {"stats"}
  // becomes --chunks C --db D --data F stats.
  args.insert(args.begin(), {"--data", running_.dataFolder});
  if (!running_.database.empty()) args.insert(args.begin(), {"--db", running_.database});
  if (!running_.chunks.empty()) args.insert(args.begin(), {"--chunks", running_.chunks});
  std::ostringstream text, errors;
  const int code = RunAdmin(args, text, errors);
  // Output and errors are joined, output first, so a failed assertion shows both.
  if (out) *out = text.str() + errors.str();
  return code;
}

void ServiceFixture::AddUser(const std::string& name, const std::string& password) {
  std::string out;
  ASSERT_EQ(Admin({"adduser", name, password}, &out), kExitOk) << out;
}

std::unique_ptr<ServiceClient> ServiceFixture::Connect(const std::string& user, const std::string& password,
                                                       int port) {
  auto client = std::make_unique<ServiceClient>();
  client->user = user;
  client->password = password;
  const std::string login = "/vorportal/LoginServlet";
  std::string error;
  // With a port given, the login goes to that port; otherwise it goes to the fixture's own
  // service. A failed connection is recorded, but the client is returned anyway.
  EXPECT_TRUE(ConnectClient(port ? "http://127.0.0.1:" + std::to_string(port) + login : Url(login), "test-pc",
                            *client, error))
      << error;
  return client;
}

std::string ServiceFixture::Upload(ServiceClient& client, const ClientFile& file, const CFileInfo* old, bool delta,
                                   int* sent) {
  return UploadFile(client, file, old, delta, sent);
}

CFileInfo ServiceFixture::Describe(ServiceClient& client, const std::string& serverPath) {
  CFileInfo file;
  std::string result;
  EXPECT_EQ(client.back.Download(serverPath, result, file), 1) << client.back.GetReason();
  return file;
}

CBack::FileMap ServiceFixture::List(ServiceClient& client, const std::string& folder) {
  CBack::FileMap files;
  std::string result;
  EXPECT_EQ(client.back.GetList(folder, result, files), 1) << client.back.GetReason();
  return files;
}

std::string ServiceFixture::Fetch(ServiceClient& client, const CFileInfo& file) {
  std::string bytes;
  for (const CChunkInfo& chunk : file.chunks) {
    // Created with size 0; after DownloadChunk, its length is what gets appended.
    CChunkBuffer buffer(0);
    std::string result;
    EXPECT_EQ(client.transmitter.DownloadChunk(chunk, result, buffer), 1) << client.transmitter.GetReason();
    // Bytes are appended in the order file.chunks lists them.
    bytes.append(reinterpret_cast<const char*>(buffer.data()), buffer.length());
  }
  return bytes;
}

std::string ServiceFixture::StoredChunk(const std::string& storageKey) const {
  return ReadFile(data_ / ("service/chunks/" + storageKey));
}

long long ServiceFixture::Counter(const std::string& name) {
  std::string out;
  Admin({"stats"}, &out);
  std::istringstream lines(out);
  std::string key;
  long long value = 0;
  // Reads whitespace-separated name/value pairs and returns the first value whose name matches.
  // For output "uploads 3 transmitter_bytes_received 512", asking for transmitter_bytes_received
  // gives 512. An absent name, or a value that does not parse, ends with 0.
  while (lines >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

std::string ServiceFixture::ServiceLog() const { return ReadFile(data_ / "service/service.log"); }
