#pragma once
// The client's side of the file-manager protocol. File managers ask over a
// local socket (platform/LocalSocket.h) for the state of entries of the user
// folder and for their context-menu items, send the commands of those items,
// and are told when what they asked about changes. Version 1, UTF-8 lines;
// the path is always the rest of the line, so it may hold ':':
//
//   VERSION:<n>               -> VERSION:1:<program>
//   STATUS:<path>             -> STATUS:<state>:<path>; no line for a path
//                                outside the user folder (the root is inside)
//   MENU:<path>               -> MENU_ITEM:<command>:<flags>:<text> ..., then
//                                MENU_END:<path>; flags "" or "d" (disabled)
//   COMMAND:<command>:<path>  -> no answer: the client acts
// and, unasked, to a peer that asked STATUS about an entry of a folder or
// about the folder itself:
//   STATUS:<state>:<path>     that entry changed
//   REREAD:<folder>           the folder's entries changed in number, or many
//                             at once: ask again about what is shown of it
//
// States: synced, syncing, changed, conflict, refused, leftout, ignored,
// shared, none. Answers name a path as the peer wrote it.
//
// Everything runs on the line server's thread. The sync worker only tells
// the status block's changes to Observer(), which records them in a map
// under a lock; the link's thread reads them there, so no query scans the
// block and no socket is ever written on the worker.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/LocalSocket.h"

class CSyncScope;
class CWork;
class IStatusObserver;
class CStatusInbox;

class CFileManagerLink : private platform::ILineHandler {
 public:
  static constexpr int kVersion = 1;
  // STATUS lines one batch of changes may push about one folder's entries;
  // beyond, a REREAD of the folder says it in one line.
  static constexpr std::size_t kMostPushedPerFolder = 64;
  // Paths remembered for one peer's pushes. A peer that asked about more
  // is forgotten and starts again: a file manager asks about what it shows.
  static constexpr std::size_t kMostAskedPerPeer = 65536;

  // Where answers come from; called on the link's thread.
  struct Sources {
    std::function<std::string()> userFolder;  // absolute; "" while none is known
    std::function<std::shared_ptr<const CSyncScope>()> scope;
    // Why the service refused the root-relative entry, in the local code
    // page; "" when it did not.
    std::function<std::string(const std::string& rel)> refusedWhy;
  };
  // What the menu commands do; called on the link's thread.
  struct Actions {
    std::function<void(const std::string& path)> openWeb;
    std::function<void(const std::string& folder)> showConflicts;  // the folder holding them
    std::function<void(const std::string& rel)> leaveOut;          // a root-relative folder
    std::function<void()> syncNow;
    std::function<void(const std::string& copy)> resolveConflict;  // a conflict copy, absolute
  };

  // `program` is what VERSION answers ("vessa", "vessa-sync").
  CFileManagerLink(std::string program, Sources sources, Actions actions, platform::LineServerLimits limits = {});
  ~CFileManagerLink() override;  // Stop
  CFileManagerLink(const CFileManagerLink&) = delete;
  CFileManagerLink& operator=(const CFileManagerLink&) = delete;

  // Where the engine tells the status block's changes (CWork::SetStatusObserver).
  std::shared_ptr<IStatusObserver> Observer() const;
  platform::CLineServer::Start Serve(const std::string& socketPath);
  void Stop();

 private:
  // An entry of the user folder as a peer named it.
  struct Place {
    std::string shown;   // as the peer wrote it
    std::string normal;  // without a trailing '/'
    std::string rel;     // root-relative: "" for the root, else "/a/b"
    std::string key;     // the status block's form
    bool folder = false;
  };
  // What a peer asked about: its paths by key, and the folders of them.
  struct Watch {
    std::unordered_map<std::string, std::string> entries;  // key -> path as shown
    std::unordered_map<std::string, std::string> folders;  // key -> folder path
  };
  struct MenuItem {
    const char* command;
    bool enabled;
    std::string text;  // UTF-8
  };

  void Line(uint64_t peer, std::string_view line) override;
  void Closed(uint64_t peer) override;
  void Woken() override;
  void Tick() override;

  void AnswerVersion(uint64_t peer, std::string_view asked);
  void AnswerStatus(uint64_t peer, std::string_view path);
  void AnswerMenu(uint64_t peer, std::string_view path);
  void Command(std::string_view command, std::string_view path);
  // False for a path outside the user folder, or one naming "." or "..".
  bool Locate(std::string_view path, Place& place) const;
  const char* StateOf(const Place& place, const CSyncScope& scope) const;
  std::vector<MenuItem> MenuOf(const Place& place) const;
  bool HasConflictCopies(const Place& place) const;
  void Remember(uint64_t peer, const Place& place);
  void Push(const std::vector<std::string>& keys);
  void PushFolder(uint64_t peer, Watch& watch, const std::string& folder, const std::vector<const std::string*>& keys,
                  const CSyncScope& scope);
  void RereadAll();

  std::string program_;
  Sources sources_;
  Actions actions_;
  std::shared_ptr<CStatusInbox> inbox_;
  platform::CLineServer server_;
  std::map<uint64_t, Watch> watches_;  // by peer
  std::string lastFolder_;             // the user folder and scope the peers were answered with
  std::shared_ptr<const CSyncScope> lastScope_;
};

// What differs between the programs that serve file managers.
struct FileManagerHost {
  std::string program;  // "vessa", "vessa-sync"
  uintptr_t window = 0;  // asks runs as the user's own "sync now"
  std::function<void(const std::string& path)> openWeb;
  // Settles a conflict copy (absolute path): the desktop asks the user.
  std::function<void(const std::string& copy)> resolveConflict;
};

// A link answering from `work` (its user folder, scope and refusals) and
// acting on it (leave_out adds the folder to the left-out folders and asks
// for a run, sync_now asks for one, show_conflicts opens the folder,
// resolve goes to the host), told
// of the status block's changes. Between work.Init() and the first request;
// null, logged, when another client serves the socket or it cannot be
// served. Destroy it before `work`.
std::unique_ptr<CFileManagerLink> ServeFileManagers(CWork& work, FileManagerHost host);
