/*
 * Parses the vessa-service command line and runs the chosen command against the service's stores.
 * RunAdmin answers a lone --help or --version itself; otherwise Parse builds a Command and Execute
 * dispatches it. init, serve and migrate run on their own paths, while the remaining commands
 * share one Store, opened only after the name is known, and run inside WithDbRetries. Each command
 * first calls Expect to check its argument count and options. Usage mistakes are thrown as
 * UsageError and become exit code 2 with the usage text, and other failures print a reason and
 * give exit code 1.
 */
#include "service/Admin.h"

#include <signal.h>

#include <charconv>
#include <functional>
#include <map>
#include <ostream>

#include "foundation/Version.h"
#include "service/Accounts.h"
#include "service/Chunks.h"
#include "service/Migrate.h"
#include "service/PgDb.h"
#include "service/ServerPath.h"
#include "service/Service.h"
#include "service/Tree.h"

namespace {

// Seven days in seconds (7 * 24 * 3600 = 604800). `message` uses it when --expire-in is not given.
constexpr int64_t kDefaultMessageLifetime = 7 * 24 * 3600;

const char* const kUsage =
    "usage: vessa-service --data DIR COMMAND       (vessa-service --help | --version)\n"
    "  --db postgresql://USER@HOST:PORT/DBNAME   (any command) keep the metadata in\n"
    "        PostgreSQL instead of DIR/service.db; DIR keeps the log and the chunks. The\n"
    "        password comes from PGPASSWORD or ~/.pgpass (mode 600), never from the URL\n"
    "  --chunks s3://BUCKET?endpoint=URL      (any command) keep the chunks in an S3 bucket\n"
    "        instead of DIR/chunks; the keys come from VESSA_S3_ACCESS_KEY and\n"
    "        VESSA_S3_SECRET_KEY, or from --chunk-keys FILE (mode 600, lines access_key=...\n"
    "        and secret_key=...)\n"
    "  init                                   create the data folder (and the tables, the bucket)\n"
    "  adduser NAME PASSWORD                  add a user\n"
    "  passwd NAME PASSWORD                   change a user's password\n"
    "  share OWNER /path/in/owner/tree USER   share an owner's folder with a user\n"
    "  message TEXT [--expire-in SECONDS]     post a system message (default: 7 days)\n"
    "  stats                                  print the service's counters\n"
    "  check                                  read every stored chunk back: those missing,\n"
    "        corrupt, or held without a stored row (exit 1 when any is missing or corrupt)\n"
    "  sweep [--grace SECONDS]                remove chunk objects no stored row names that\n"
    "        are older than the grace (default 900; only with --chunks)\n"
    "  migrate                                copy DIR's service.db and chunks into --db and\n"
    "        --chunks (both required, the target empty), checking every chunk's MD5\n"
    "  serve [--bind ADDR] [--port N] [--compress-threshold N] [--max-body BYTES]\n"
    "        [--setup-name NAME] [--passport-lifetime SECONDS] [--threads N] [--db-pool N]\n"
    "        [--sweep-grace SECONDS] [--sweep-every SECONDS]\n"
    "        --db-pool N: PostgreSQL connections per instance (default 8); instances x N\n"
    "        must stay below the server's max_connections\n"
    "        --sweep-grace, --sweep-every: with --chunks, how old an object no stored row\n"
    "        names must be before it is removed (900) and how often to look (60)\n"
    "  GET /healthz answers 200 while the database and the chunks answer, 503 otherwise\n";

// --data, --db, --chunks and --chunk-keys get their own fields. Every other "--name" lands in
// `options` unchecked until Expect runs. The first plain word is the command name and later ones
// go to `words`. A repeated option keeps its last value.
struct Command {
  std::string data;
  std::string database;                         // --db: "" for DIR/service.db
  std::string chunks;                           // --chunks: "" for DIR/chunks
  std::string chunkKeys;                        // --chunk-keys: "" for the environment
  std::string name;
  std::vector<std::string> words;               // positional arguments
  std::map<std::string, std::string> options;  // "--name" -> value
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Only whole text counts, because from_chars must consume every character: "12x" and "" fail, "+5"
// fails, and "-5" parses. Text beyond int64_t gives result_out_of_range and fails.
bool ToNumber(const std::string& text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// An absent option returns `fallback` without checking its range. A present one must lie in [low,
// high] inclusive, so "--port 70000" throws a UsageError naming the range.
int64_t NumberOption(const Command& command, const char* name, int64_t fallback, int64_t low, int64_t high) {
  const auto found = command.options.find(name);
  if (found == command.options.end()) return fallback;
  int64_t value = 0;
  if (!ToNumber(found->second, value) || value < low || value > high) {
    throw UsageError(std::string(name) + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

Command Parse(const std::vector<std::string>& args) {
  Command command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Any word starting with "--" takes the next argument as its value, even one that also starts
    // with "--". For example, "--bind --port 80" sets bind to "--port" and makes "80" the command
    // name. Options may come before or after the command name.
    if (word.rfind("--", 0) == 0) {
      // An option given as the last argument has no value, which is a usage error.
      if (i + 1 >= args.size()) throw UsageError(word + " needs a value");
      (word == "--data"         ? command.data
       : word == "--db"         ? command.database
       : word == "--chunks"     ? command.chunks
       : word == "--chunk-keys" ? command.chunkKeys
                                : command.options[word]) = args[++i];
    } else if (command.name.empty()) {
      command.name = word;
    } else {
      command.words.push_back(word);
    }
  }
  if (command.data.empty()) throw UsageError("--data DIR is required");
  if (command.name.empty()) throw UsageError("a command is required");
  return command;
}

// The count of positional words must match exactly. Every option present must appear in `allowed`,
// and the empty default means no options are accepted. --data, --db, --chunks and --chunk-keys
// never reach `options`, so they always pass.
void Expect(const Command& command, size_t words, const std::vector<std::string>& allowed = {}) {
  if (command.words.size() != words) throw UsageError(command.name + " takes " + std::to_string(words) + " arguments");
  for (const auto& [name, value] : command.options) {
    bool known = false;
    for (const std::string& option : allowed) known = known || option == name;
    if (!known) throw UsageError(command.name + " does not take " + name);
  }
}

// Where the command's service keeps its state.
ServiceOptions StoreOptions(const Command& command) {
  ServiceOptions options;
  options.dataFolder = command.data;
  options.database = command.database;
  options.chunks = command.chunks;
  options.chunkKeys = command.chunkKeys;
  return options;
}

// The stores of an initialised service, for the commands that change it.
struct Store {
  CServiceDb db;
  CChunkStore chunks;
  CAccounts accounts;
  CTree tree;
  // `chunks`, `accounts` and `tree` are built with references to members declared before them.
  // Members initialise in declaration order, so `db` must stay declared first and `chunks` and
  // `accounts` before `tree`.
  explicit Store(std::unique_ptr<IChunkObjects> objects)
      : chunks(db, std::move(objects)), accounts(db), tree(db, accounts, chunks) {}
  // Opens them; false with `error`.
  bool Open(const ServiceOptions& options, std::string& error) {
    // The chunk objects are only prepared when the database opened, because && stops at the first
    // false.
    return db.Open(DatabaseOf(options.dataFolder, options.database), false, error) && chunks.Prepare(error);
  }
};

int Fail(std::ostream& err, const std::string& text) {
  err << "vessa-service: " << text << "\n";
  return kExitFailed;
}

int Serve(const Command& command, std::ostream& out, std::ostream& err) {
  Expect(command, 0,
         {"--bind", "--port", "--compress-threshold", "--max-body", "--setup-name", "--passport-lifetime",
          "--threads", "--db-pool", "--sweep-grace", "--sweep-every"});
  ServiceOptions options = StoreOptions(command);
  // The fallbacks come from ServiceOptions' defaults, except --compress-threshold (1000 entries)
  // and --max-body (16 << 20 = 16777216 bytes, at least 1024).
  options.sweepGrace = NumberOption(command, "--sweep-grace", options.sweepGrace, 0, 1LL << 31);
  options.sweepEvery = NumberOption(command, "--sweep-every", options.sweepEvery, 1, 1LL << 31);
  options.databasePool =
      static_cast<unsigned>(NumberOption(command, "--db-pool", options.databasePool, 1, 1000));
  if (command.options.count("--bind")) options.bind = command.options.at("--bind");
  if (command.options.count("--setup-name")) options.setupName = command.options.at("--setup-name");
  options.port = static_cast<int>(NumberOption(command, "--port", options.port, 0, 65535));
  options.compressThreshold =
      static_cast<size_t>(NumberOption(command, "--compress-threshold", 1000, 0, 1LL << 40));
  options.maxBody = static_cast<size_t>(NumberOption(command, "--max-body", 16 << 20, 1024, 1LL << 32));
  options.passportLifetime = NumberOption(command, "--passport-lifetime", options.passportLifetime, 0, 1LL << 40);
  options.threads = static_cast<unsigned>(NumberOption(command, "--threads", options.threads, 1, 64));

  // The request threads inherit this mask: only this thread takes the signals.
  sigset_t stopSignals;
  // The signals are blocked before CService exists, so every thread it starts inherits the mask.
  // The signals then stay pending until sigwait below takes them. Without this, a request thread
  // could receive SIGINT and the process would end without Stop.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  CService service(options);
  std::string error;
  if (!service.Start(error)) return Fail(err, error);
  // std::endl flushes, so a watcher sees the address as soon as the service accepts requests.
  out << "listening on " << service.Address() << std::endl;
  int received = 0;
  // This thread blocks until SIGINT or SIGTERM arrives, then stops the service and exits with 0.
  sigwait(&stopSignals, &received);
  service.Stop();
  return kExitOk;
}

// The counts and keys of missing, corrupt and unnamed chunks are all printed. Only missing or
// corrupt ones make the exit code 1, while unnamed objects are reported without failing.
int Check(const Command& command, Store& store, std::ostream& out, std::ostream& err) {
  Expect(command, 0);
  CChunkStore::Audit audit;
  std::string error;
  if (!store.chunks.Check(audit, error)) return Fail(err, error);
  out << "stored " << audit.stored << "\nobjects " << audit.objects << "\n";
  const auto list = [&](const char* what, const std::vector<std::string>& keys) {
    out << what << " " << keys.size() << "\n";
    for (const std::string& key : keys) out << "  " << key << "\n";
  };
  list("missing", audit.missing);
  list("corrupt", audit.corrupt);
  list("unnamed", audit.unnamed);
  return audit.missing.empty() && audit.corrupt.empty() ? kExitOk : kExitFailed;
}

// The data folder's embedded service copied into the stores --db and
// --chunks name.
int Migrate(const Command& command, std::ostream& out, std::ostream& err) {
  // The source always uses the data folder's embedded database and chunks, because `source` sets
  // only dataFolder. The target is built from --db and --chunks, which are both required.
  Expect(command, 0);
  if (command.database.empty() || command.chunks.empty()) {
    throw UsageError("migrate needs the target: --db URL and --chunks s3://...");
  }
  std::string error;
  ServiceOptions source;
  source.dataFolder = command.data;
  Store from(OpenChunkObjects(source, error));
  if (!from.Open(source, error)) return Fail(err, error);
  const ServiceOptions target = StoreOptions(command);
  // The target's tables and bucket are created before it is opened, just as `init` would create
  // them.
  if (!InitService(target, error)) return Fail(err, error);
  std::unique_ptr<IChunkObjects> objects = OpenChunkObjects(target, error);
  if (!objects) return Fail(err, error);
  Store to(std::move(objects));
  if (!to.Open(target, error)) return Fail(err, error);
  // Only the database and chunk store of each side are handed over. The accounts and tree of the
  // two Stores are not used here.
  if (!MigrateService({from.db, from.chunks}, {to.db, to.chunks}, out, error)) return Fail(err, error);
  out << "migrated " << command.data << "\n";
  return kExitOk;
}

int Execute(const Command& command, std::ostream& out, std::ostream& err) {
  std::string error;
  // The --db URL is checked before dispatch, so a bad URL is refused for every command, init and
  // serve included. A malformed URL is a usage error (exit 2), and one CheckPostgresUrl rejects is
  // a failure (exit 1).
  if (!command.database.empty() && !IsPostgresUrl(command.database)) {
    throw UsageError("--db needs a postgresql://USER@HOST:PORT/DBNAME URL");
  }
  if (!command.database.empty() && !CheckPostgresUrl(command.database, error)) return Fail(err, error);
  if (command.name == "init") {
    Expect(command, 0);
    if (!InitService(StoreOptions(command), error)) return Fail(err, error);
    out << "initialised " << command.data << "\n";
    return kExitOk;
  }
  if (command.name == "serve") return Serve(command, out, err);
  if (command.name == "migrate") return Migrate(command, out, err);
  // Each handler captures `command`, `out`, `err` and `error` by reference, and only the one
  // matching the name runs. Each handler does its own Expect, so a wrong argument count is found
  // after the store has opened.
  const std::map<std::string, std::function<int(Store&)>> commands = {
      {"adduser",
       [&](Store& store) {
         Expect(command, 2);
         const std::string& name = command.words[0];
         if (!IsValidUserName(name)) return Fail(err, "invalid user name: " + name);
         if (command.words[1].empty()) return Fail(err, "the password is empty");
         if (!store.accounts.AddUser(name, command.words[1])) return Fail(err, "user exists: " + name);
         out << "added " << name << "\n";
         return kExitOk;
       }},
      {"passwd",
       [&](Store& store) {
         Expect(command, 2);
         if (command.words[1].empty()) return Fail(err, "the password is empty");
         if (!store.accounts.SetPassword(command.words[0], command.words[1])) {
           return Fail(err, "unknown user: " + command.words[0]);
         }
         out << "password changed for " << command.words[0] << "\n";
         return kExitOk;
       }},
      {"share",
       [&](Store& store) {
         Expect(command, 3);
         int64_t id = 0;
         if (store.tree.Share(command.words[0], command.words[1], command.words[2], id, error)) {
           return Fail(err, error);
         }
         out << "share " << id << "\n";
         return kExitOk;
       }},
      {"message",
       [&](Store& store) {
         Expect(command, 1, {"--expire-in"});
         // The lifetime must be from 1 to 2^31 seconds. The printed value is whatever AddMessage
         // returns.
         const int64_t lifetime = NumberOption(command, "--expire-in", kDefaultMessageLifetime, 1, 1LL << 31);
         out << "message " << store.accounts.AddMessage(command.words[0], lifetime) << "\n";
         return kExitOk;
       }},
      {"stats",
       [&](Store& store) {
         Expect(command, 0);
         for (const auto& [name, value] : store.accounts.Counters()) out << name << " " << value << "\n";
         return kExitOk;
       }},
      {"check", [&](Store& store) { return Check(command, store, out, err); }},
      {"sweep",
       [&](Store& store) {
         Expect(command, 0, {"--grace"});
         // A sweep needs objects shared with other processes. For folder chunks this fails with
         // exit 1 before the grace is read.
         if (!store.chunks.Shared()) return Fail(err, "only chunks kept with --chunks are swept");
         // The default grace is taken from a default-constructed ServiceOptions, so it follows the
         // same default `serve` uses for --sweep-grace.
         const int64_t grace = NumberOption(command, "--grace", ServiceOptions().sweepGrace, 0, 1LL << 31);
         out << "removed " << store.chunks.Sweep(grace) << "\n";
         return kExitOk;
       }},
  };
  const auto found = commands.find(command.name);
  // An unknown name is rejected before the chunk objects or the database are opened.
  if (found == commands.end()) throw UsageError("unknown command: " + command.name);
  const ServiceOptions options = StoreOptions(command);
  std::unique_ptr<IChunkObjects> objects = OpenChunkObjects(options, error);
  if (!objects) return Fail(err, error);
  Store store(std::move(objects));
  // The hint is added because a missing database or folder usually means `init` was not run.
  if (!store.Open(options, error)) return Fail(err, error + " (run init first?)");
  // A race with another instance (two shares made at once) passes when run again.
  return WithDbRetries([&] { return found->second(store); });
}

}  // namespace

int RunAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help and --version are only honoured as the sole argument. In "--data DIR --help", Parse
  // treats --help as an option wanting a value.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << "vessa-service " << kVessaVersion << "\n";
    return kExitOk;
  }
  // UsageError derives from std::runtime_error, so it must be caught before std::exception to get
  // exit code 2 and the usage text.
  try {
    return Execute(Parse(args), out, err);
  } catch (const UsageError& usage) {
    err << "vessa-service: " << usage.what() << "\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& failure) {
    return Fail(err, failure.what());
  }
}
