#include "engine/FileManagerLink.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/PathSafety.h"
#include "engine/WorkInternal.h"
#include "foundation/Logger.h"
#include "foundation/Util.h"
#include "platform/FileSystem.h"
#include "store/FileCache.h"
#include "store/FileJournal.h"
#include "store/SyncScope.h"

// The status block as the link reads it: the status of each path the worker
// wrote, and which paths changed since the link last looked. Bounded by the
// block itself: only paths the block took are told.
class CStatusInbox : public IStatusObserver {
 public:
  void StatusChanged(std::string_view key, int32_t status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = statuses_.find(key);
    if (found == statuses_.end()) found = statuses_.emplace(std::string(key), Entry()).first;
    found->second.status = status;
    if (!found->second.pending) {
      found->second.pending = true;
      pending_.push_back(&*found);
    }
    AskWake();
  }
  void StatusCleared() override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    pending_.clear();
    cleared_ = true;
    AskWake();
  }

  // The block's status of `key`; 0 when it holds none.
  int32_t Status(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = statuses_.find(key);
    return found == statuses_.end() ? 0 : found->second.status;
  }
  // The keys changed since the last call, and whether the block was cleared.
  void Take(std::vector<std::string>& keys, bool& cleared) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* entry : pending_) {
      keys.push_back(entry->first);
      entry->second.pending = false;
    }
    pending_.clear();
    cleared = std::exchange(cleared_, false);
    wakeAsked_ = false;
  }
  // Called (under the lock) when a change waits; null: nobody is told.
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
    wakeAsked_ = false;
  }

 private:
  struct Entry {
    int32_t status = 0;
    bool pending = false;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  using Statuses = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  // One wake until the link takes what waits: a pass's thousands of changes
  // cost the worker a single write to the link's thread.
  void AskWake() {
    if (wakeAsked_ || !wake_) return;
    wakeAsked_ = true;
    wake_();
  }

  mutable std::mutex mutex_;
  Statuses statuses_;
  std::vector<Statuses::value_type*> pending_;  // nodes keep their place in an unordered_map
  bool cleared_ = false;
  bool wakeAsked_ = false;
  std::function<void()> wake_;
};

namespace {

// The texts of the menu items, in the program's language. What each says in
// English: open_web "Open in Vessa's web folder", show_conflicts "Show
// conflict copies", leave_out "Leave this folder out of sync", sync_now "Sync
// now", resolve "Resolve the conflict...", why "Not synchronised: <reason>"
// (or "This item is not synchronised").
constexpr const char* kOpenWebText = "在 Web 文件夹中打开";
constexpr const char* kShowConflictsText = "查看冲突文件";
constexpr const char* kLeaveOutText = "不再同步此文件夹";
constexpr const char* kSyncNowText = "立即同步";
constexpr const char* kResolveText = "解决冲突…";
constexpr const char* kWhyText = "无法同步: ";
constexpr const char* kRefusedText = "此项目未能同步";

// Local text (a menu text or a reason the engine gives) as it travels: UTF-8
// on one line.
std::string WireText(std::string local) {
  CUtil::AnsiToUtf8(local);
  std::replace_if(local.begin(), local.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return local;
}

std::string UiText(const char* utf8) { return WireText(LocalText(utf8)); }

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// No empty, "." or ".." name: such a path could lead out of the folder.
bool PlainNames(std::string_view rel) {
  while (!rel.empty()) {
    if (rel.front() != '/') return false;
    rel.remove_prefix(1);
    const std::string_view name = rel.substr(0, rel.find('/'));
    if (name.empty() || name == "." || name == "..") return false;
    rel.remove_prefix(name.size());
  }
  return true;
}

platform::EntryType TypeOf(const std::string& path) {
  platform::FileStatus status;
  return platform::RealFileSystem().Stat(path, status) == 0 ? status.type : platform::EntryType::kMissing;
}

}  // namespace

CFileManagerLink::CFileManagerLink(std::string program, Sources sources, Actions actions,
                                   platform::LineServerLimits limits)
    : program_(std::move(program)),
      sources_(std::move(sources)),
      actions_(std::move(actions)),
      inbox_(std::make_shared<CStatusInbox>()),
      server_(limits) {}

CFileManagerLink::~CFileManagerLink() { Stop(); }

std::shared_ptr<IStatusObserver> CFileManagerLink::Observer() const { return inbox_; }

platform::CLineServer::Start CFileManagerLink::Serve(const std::string& socketPath) {
  lastFolder_ = sources_.userFolder();
  lastScope_ = sources_.scope();
  std::vector<std::string> before;  // changes made before any peer could ask
  bool cleared = false;
  inbox_->Take(before, cleared);
  const platform::CLineServer::Start started = server_.Serve(socketPath, *this);
  if (started == platform::CLineServer::Start::kServing) inbox_->SetWake([this] { server_.Wake(); });
  return started;
}

void CFileManagerLink::Stop() {
  inbox_->SetWake(nullptr);  // the engine may outlive the link
  server_.Stop();
  watches_.clear();
}

// ---------------------------------------------------------------------------
// Requests

void CFileManagerLink::Line(uint64_t peer, std::string_view line) {
  // Changes made before the line was sent go out before its answer, whatever
  // order the socket and the wake-up arrive in.
  Woken();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view word = line.substr(0, colon);
  const std::string_view rest = line.substr(colon + 1);
  if (word == "VERSION") {
    AnswerVersion(peer, rest);
  } else if (word == "STATUS") {
    AnswerStatus(peer, rest);
  } else if (word == "MENU") {
    AnswerMenu(peer, rest);
  } else if (word == "COMMAND") {
    const std::size_t end = rest.find(':');
    if (end != std::string_view::npos) Command(rest.substr(0, end), rest.substr(end + 1));
  }
}

void CFileManagerLink::Closed(uint64_t peer) { watches_.erase(peer); }

void CFileManagerLink::AnswerVersion(uint64_t peer, std::string_view asked) {
  // A peer of a newer version speaks ours; none is older than the first.
  const bool number = !asked.empty() && asked.size() <= 9 && std::all_of(asked.begin(), asked.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!number || std::stoi(std::string(asked)) < 1) return;
  server_.Send(peer, "VERSION:" + std::to_string(kVersion) + ":" + program_);
}

void CFileManagerLink::AnswerStatus(uint64_t peer, std::string_view path) {
  Place place;
  if (!Locate(path, place)) return;
  const std::shared_ptr<const CSyncScope> scope = sources_.scope();
  server_.Send(peer, std::string("STATUS:") + StateOf(place, *scope) + ":" + place.shown);
  Remember(peer, place);
}

void CFileManagerLink::AnswerMenu(uint64_t peer, std::string_view path) {
  Place place;
  if (Locate(path, place)) {
    for (const MenuItem& item : MenuOf(place)) {
      server_.Send(peer, std::string("MENU_ITEM:") + item.command + (item.enabled ? "::" : ":d:") + item.text);
    }
  }
  server_.Send(peer, "MENU_END:" + std::string(path));
}

void CFileManagerLink::Command(std::string_view command, std::string_view path) {
  Place place;
  if (!Locate(path, place)) return;
  const auto offered = [&] {
    for (const MenuItem& item : MenuOf(place)) {
      if (item.enabled && command == item.command) return true;
    }
    return false;
  };
  if (!offered()) return;  // what the menu would not offer for the entry now
  LogF(CLogger::kInfo, "CFileManagerLink::Command", "%.*s {%s}", static_cast<int>(command.size()), command.data(),
       PrintablePath(place.normal).c_str());
  if (command == "open_web" && actions_.openWeb) actions_.openWeb(place.normal);
  if (command == "show_conflicts" && actions_.showConflicts) actions_.showConflicts(std::string(ParentOf(place.normal)));
  if (command == "leave_out" && actions_.leaveOut) actions_.leaveOut(place.rel);
  if (command == "sync_now" && actions_.syncNow) actions_.syncNow();
  if (command == "resolve" && actions_.resolveConflict) actions_.resolveConflict(place.normal);
}

// ---------------------------------------------------------------------------
// Entries and their states

bool CFileManagerLink::Locate(std::string_view path, Place& place) const {
  std::string root = sources_.userFolder();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  place.shown = path;
  place.normal = path;
  if (place.normal.size() > 1 && place.normal.back() == '/') place.normal.pop_back();
  if (root.empty() || path.find('\0') != std::string_view::npos || place.normal.compare(0, root.size(), root) != 0) {
    return false;
  }
  if (place.normal.size() > root.size() && place.normal[root.size()] != '/') return false;
  place.rel = place.normal.substr(root.size());
  if (!PlainNames(place.rel)) return false;
  place.key = CFileJournal::ToKey(place.normal);
  place.folder = TypeOf(place.normal) == platform::EntryType::kFolder;
  return true;
}

const char* CFileManagerLink::StateOf(const Place& place, const CSyncScope& scope) const {
  if (!place.rel.empty()) {
    switch (scope.Excluded(place.rel, place.folder)) {
      case CSyncScope::Exclusion::kIgnored: return "ignored";
      case CSyncScope::Exclusion::kLeftOut: return "leftout";
      case CSyncScope::Exclusion::kNone: break;
    }
    if (CUtil::IsConflictName(BaseName(place.rel))) return "conflict";
  }
  switch (inbox_->Status(place.key)) {
    case 1: return "changed";
    case 2: return "syncing";
    case kStatusLeftOut: return "refused";
    case 3:
      if (place.folder && TypeOf(place.normal + "/" + kShareMarkerName) == platform::EntryType::kFile) return "shared";
      return "synced";
    default:
      // What lies in a folder left out for its depth has no entry of its own.
      return !place.rel.empty() && !sources_.refusedWhy(place.rel).empty() ? "refused" : "none";
  }
}

std::vector<CFileManagerLink::MenuItem> CFileManagerLink::MenuOf(const Place& place) const {
  const std::string state = StateOf(place, *sources_.scope());
  std::vector<MenuItem> items = {{"open_web", true, UiText(kOpenWebText)}};
  if (HasConflictCopies(place)) items.push_back({"show_conflicts", true, UiText(kShowConflictsText)});
  if (!place.folder && CUtil::IsConflictName(BaseName(place.rel))) {
    items.push_back({"resolve", true, UiText(kResolveText)});
  }
  if (place.folder && !place.rel.empty() && state != "leftout") {
    items.push_back({"leave_out", true, UiText(kLeaveOutText)});
  }
  items.push_back({"sync_now", true, UiText(kSyncNowText)});
  if (state == "refused") {
    const std::string why = sources_.refusedWhy ? sources_.refusedWhy(place.rel) : std::string();
    items.push_back({"why", false, why.empty() ? UiText(kRefusedText) : UiText(kWhyText) + WireText(why)});
  }
  return items;
}

// The entry is a conflict copy, or one lies beside it: "<name>.conflict(...)".
bool CFileManagerLink::HasConflictCopies(const Place& place) const {
  if (place.rel.empty()) return false;
  const std::string_view name = BaseName(place.normal);
  if (CUtil::IsConflictName(name)) return true;
  std::vector<platform::FolderEntry> entries;
  if (platform::RealFileSystem().ListFolder(std::string(ParentOf(place.normal)), entries) != 0) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const platform::FolderEntry& entry) {
    return entry.name.size() == name.size() + CUtil::kConflictSuffixSize && entry.name.compare(0, name.size(), name) == 0 &&
           CUtil::IsConflictName(entry.name);
  });
}

// ---------------------------------------------------------------------------
// Pushes

void CFileManagerLink::Remember(uint64_t peer, const Place& place) {
  Watch& watch = watches_[peer];
  if (watch.entries.size() >= kMostAskedPerPeer || watch.folders.size() >= kMostAskedPerPeer) watch = Watch();
  watch.entries[place.key] = place.shown;
  if (!place.rel.empty()) {
    watch.folders.try_emplace(std::string(ParentOf(place.key)), std::string(ParentOf(place.normal)));
  }
  if (place.folder) watch.folders[place.key] = place.normal;
}

void CFileManagerLink::Woken() {
  std::vector<std::string> keys;
  bool cleared = false;
  inbox_->Take(keys, cleared);
  if (cleared) {
    RereadAll();  // what changed since is read again with the rest
  } else if (!keys.empty()) {
    Push(keys);
  }
}

void CFileManagerLink::Tick() {
  // A new scope (rules, left-out folders) or another user folder may change
  // any state, without a change in the status block.
  std::string folder = sources_.userFolder();
  std::shared_ptr<const CSyncScope> scope = sources_.scope();
  if (folder == lastFolder_ && scope == lastScope_) return;
  lastFolder_ = std::move(folder);
  lastScope_ = std::move(scope);
  RereadAll();
}

void CFileManagerLink::Push(const std::vector<std::string>& keys) {
  std::unordered_map<std::string, std::vector<const std::string*>> byFolder;
  for (const std::string& key : keys) byFolder[std::string(ParentOf(key))].push_back(&key);
  const std::shared_ptr<const CSyncScope> scope = sources_.scope();
  for (auto& [peer, watch] : watches_) {
    for (const auto& [folder, changed] : byFolder) PushFolder(peer, watch, folder, changed, *scope);
  }
}

// A changed entry the peer asked about gets its state; one it never asked
// about, or many at once, make the folder read again.
void CFileManagerLink::PushFolder(uint64_t peer, Watch& watch, const std::string& folder,
                                  const std::vector<const std::string*>& keys, const CSyncScope& scope) {
  const auto watched = watch.folders.find(folder);
  std::vector<const std::string*> shown;
  bool unasked = false;
  for (const std::string* key : keys) {
    const auto asked = watch.entries.find(*key);
    if (asked != watch.entries.end()) {
      shown.push_back(&asked->second);
    } else {
      unasked = true;
    }
  }
  if (watched != watch.folders.end() && (unasked || shown.size() > kMostPushedPerFolder)) {
    server_.Send(peer, "REREAD:" + watched->second);
    return;
  }
  for (const std::string* path : shown) {
    Place place;
    if (Locate(*path, place)) server_.Send(peer, std::string("STATUS:") + StateOf(place, scope) + ":" + place.shown);
  }
}

void CFileManagerLink::RereadAll() {
  for (const auto& [peer, watch] : watches_) {
    for (const auto& [key, folder] : watch.folders) server_.Send(peer, "REREAD:" + folder);
  }
}
