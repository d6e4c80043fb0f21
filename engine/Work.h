#pragma once
// CWork: the sync engine. One object owns everything that touches the service
// or the local store (settings, both journals, the file cache, the service
// clients, the heartbeat and the folder watcher) and runs all synchronisation
// work on one worker thread, which takes requests from its queue in order:
//
//   WM_WORK_LOGIN   wParam: window to answer   -> Login, then Post WM_WORK_LOGIN_DONE (wParam 1/0)
//   WM_WORK_LOGOUT  wParam: window to answer   -> Logout, then Post WM_WORK_LOGOUT_DONE
//   WM_WORK_SYNC    wParam: window or 0        -> one synchronisation run (CheckSync)
//   WM_WORK_RENAME  text "old|new"             -> Rename(old, new), "\" read as "/"
//   WM_WORK_RESOLVE wParam: window to answer   -> Resolve (RequestResolve), a notice
//                                                 WM_CONFLICT_RESOLVED, then Post
//                                                 WM_WORK_RESOLVE_DONE (wParam 1/0)
//   WM_WORK_CHANGED (heartbeat)                -> a run, unless one is already due
//   anything else                              -> ignored
//
// The worker reports through an INoticeSink and asks through an IUserPrompt.
// A run repeats its pass while changes arrive during it; a file that fails
// only makes the run end "unfinished" (tray state 0 instead of 2).
//
// Threads: the worker, the system-message thread (from Init), the heartbeat
// and the watcher (from the login). Shared flags are atomics; every wait is
// taken from ProcessTiming() and ends early on logout or destruction. The
// destructor ends every thread it started before it returns.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ChangeFilter.h"
#include "engine/ConflictChoice.h"
#include "engine/SyncProgress.h"
#include "foundation/Config.h"
#include "foundation/TextMarkTable.h"
#include "platform/MessageQueue.h"
#include "platform/NoticeSink.h"
#include "platform/UserPrompt.h"
#include "store/FileInfo.h"

class CAuth;
class CChunkJournal;
class CFileCache;
class CInfoTable;
class CFileJournal;
struct CFileItem;
class CFileSystemWatcher;
class CHeartBeat;
class CJournalSession;
class CLogger;
class CWorkBack;
class CWorkTransmitter;
class CTransferLanes;
class CSyncScope;
class IStatusObserver;
class CDownloadAhead;
class CReplacingFile;
struct CTransferLane;
class CChunkBuffer;
class CSoapFrame;
class CRateGate;
struct CChunkInfo;
struct CUploadFile;
struct CUploadWalk;
struct CLocalRemoval;
namespace platform {
class ISystemEvents;
}

class CWork {
 public:
  // A pass that would remove more entries than this on the service (or every
  // entry the journal holds) asks the user first; declined, nothing is
  // removed and the run ends unfinished. A declined set is not asked again
  // until the next login or the user's own "sync now" (a WM_WORK_SYNC with
  // a window).
  static constexpr std::size_t kMassRemoval = 1000;
  // The most file dialogues in flight at once (transfer_lanes): by default
  // enough to hide a 100 ms round trip behind small files' three-call
  // dialogues.
  static constexpr int kMostTransferLanes = 256;
  static constexpr int kDefaultTransferLanes = 128;
  // A phase makes up to kLanesOnAQuickLink lanes, and kLanesPerAnswerMs more
  // for each millisecond the service takes to answer at the quickest (a
  // small file's three round trips then stay covered), within the setting.
  static constexpr int kLanesOnAQuickLink = 16;
  static constexpr int kLanesPerAnswerMs = 4;

  CWork(INoticeSink& notices, IUserPrompt& prompt);
  ~CWork();
  CWork(const CWork&) = delete;
  CWork& operator=(const CWork&) = delete;

  // The root folder that holds the settings (root/.db/client.db), as Init
  // finds it: the registry's root_path when set, else $HOME/Vessa. Usable
  // before Init; creates nothing.
  static std::string DataFolder();

  // Finds the folders (install folder, root folder, root/.db/client.db),
  // loads the settings and fills their defaults, makes the journals, the file
  // cache and the clients, and starts the worker and the system-message
  // threads. 1 when the worker is ready; 0 after a failure (logged).
  int Init();

  // Queues a request for the worker (any thread). A logout request sets the
  // cancel flag first, so a run in progress stops at its next check.
  // `text` is the "old|new" text of WM_WORK_RENAME. 1 when queued.
  int Request(unsigned message, uintptr_t wParam = 0, const std::string& text = std::string());
  // Queues the user's choice for a conflict copy (absolute, or relative to
  // the user folder). The worker first checks that the copy and its
  // original are both known to the journal as synchronised and that the
  // original is still the version recorded (refused otherwise: nothing is
  // touched), then changes the folder in one step and runs a pass, which
  // carries the choice to the service. `window` gets the answer.
  int RequestResolve(const std::string& conflictCopy, ConflictChoice choice, uintptr_t window);

  // ---- what the user interface reads and sets ----
  std::string GetUser() const;
  std::string GetPassword() const;
  // The login dialog's entries, used by the next login.
  void SetUser(const std::string& user, const std::string& password);
  int IsLoggedIn() const { return loggedIn_.load(); }
  int IsSyncEnabled() const { return syncEnabled_.load(); }
  // Makes the next login clean the journals and the next pass a full one.
  void SetFirstSync(int on) { firstSync_ = on ? 1 : 0; }
  // 1 until a full first synchronisation pass has succeeded.
  int IsFirstSync() const { return firstSync_.load(); }
  // Ends a login that keeps retrying an authentication server that does not answer.
  void SetLoginCancel(int on);
  // Paused, the engine starts no run (the watcher's, the heartbeat's, the
  // user's): a run under way stops at its next check as for a logout, and
  // what it left undone is done by the first run after the resume, which
  // asks for one. Any thread.
  void SetPaused(bool paused);
  int IsPaused() const { return paused_.load(); }
  CConfig& GetConfig() { return config_; }
  // Files a run downloaded, updated or removed locally since the login:
  // action word ("下载", "修改", "删除" in the local code page), a blank, the
  // absolute local path.
  std::size_t FinishedCount() const;
  bool GetFinished(std::size_t index, std::string& entry) const;
  // How far the transfers of the run in progress have come (any thread).
  CSyncProgress::Snapshot Progress() const { return progress_.Take(); }
  // 0 while the engine writes the path (or something below it), 1 once it
  // is synchronised, -1 when unknown.
  int GetMark(const std::string& path) const;

  // What the engine leaves alone now: the user folder's ignore rules and the
  // left-out folders of the settings, as the last pass read them (any
  // thread; never null).
  std::shared_ptr<const CSyncScope> Scope() const;
  // Why the last finished run left `rel` (root-relative), or a folder above
  // it, out because of the service or the folder's depth: the text shown to
  // the user, in the local code page; "" when it did not (any thread).
  std::string RefusedWhy(const std::string& rel) const;
  // Told of every change of the shared status block (on the worker thread).
  // Set once after Init, before the first request.
  void SetStatusObserver(std::shared_ptr<IStatusObserver> observer);

  // Follows sleep and the network: a run stops cleanly before the system
  // sleeps and one starts at the wake-up, one starts at once when the link
  // comes back, the state reads "离线" while there is no link, and on a
  // metered link (when the settings say so) files from the metered limit up
  // wait for the link to stop being metered. Set once after Init, before the
  // first request; `events` outlives this object.
  void FollowSystem(platform::ISystemEvents& events);

  // The watcher's callback (watcher thread): turns changes into requests.
  static void CheckFiles(int action, const std::string& path, void* worker);

 private:
  // ---- start-up, queue and the run (WorkStart.cpp) ----
  static int WorkThreadProc(CWork* work);
  void RequestLoop();
  void Dispatch(const QueuedMessage& message);
  void HandleRename();
  void HandleResolve(uintptr_t window);
  int CheckSync();
  int Sync();
  // After a pass; false when the engine is being destroyed.
  bool SettleAfterPass(bool wrote);
  // Whether the pass must repeat: resync_, or a change noted during the pass
  // that this program did not make.
  bool ResyncWanted();
  void EndOfRun(size_t finishedBefore);
  int Logout();
  void AddFinished(const char* action, const std::string& path);
  // Renames `rel` to its conflict name and tells the user interface where
  // the copy lies; false (nothing told) when the rename failed.
  bool MoveToConflictName(const std::string& rel);
  void SetMark(const std::string& path, int value);
  // Room in both mark tables for `paths` paths: the removal walk marks every
  // row on disk.
  void ReserveMarks(std::size_t paths);
  // Waits up to `ms` milliseconds; false when the wait ended for a stop.
  bool Pause(int ms, const std::atomic<int>* alsoEndOn = nullptr);
  void WakeWaits();
  void StopThreads();

  // ---- transfer lanes ----
  // What the files in flight may hold in memory together (one always goes),
  // beside what the many lanes hold themselves. An upload holds a small
  // file's bytes or a large file's chunk: a few megabytes in flight already
  // fill a link with small files. A large download holds the chunk it
  // writes and the one fetched ahead: room for two at once.
  static constexpr int64_t kLaneMemoryBudget = int64_t{12} << 20;
  static constexpr int64_t kDownloadMemoryBudget = int64_t{16} << 20;
  // transfer_lanes from the settings: 1 to kMostTransferLanes,
  // kDefaultTransferLanes when unset or unreadable; fewer when the process
  // may not open the descriptors they need.
  int TransferLaneCount() const;
  // The lanes a phase may make over the link at hand: on a quick link a few
  // dialogues keep the service busy, and more would only cost threads,
  // connections and memory; a slow link needs a lane for each dialogue
  // waiting on it. At most TransferLaneCount().
  int LanesForLink() const;
  // Gives a lane's clients the login's settings (WorkLogin.cpp).
  bool PrepareLane(CTransferLane& lane);
  // While a phase's lanes run, a logout or the destructor ends their calls.
  class CLanesInUse {
   public:
    CLanesInUse(CWork& work, CTransferLanes& lanes);
    ~CLanesInUse();
    CLanesInUse(const CLanesInUse&) = delete;
    CLanesInUse& operator=(const CLanesInUse&) = delete;

   private:
    CWork& work_;
  };
  void AbortLanes();

  // ---- login and system messages (WorkLogin.cpp) ----
  int SeverAuth();
  int Login();
  int RegisterAndLogin(const std::string& userFolder);
  void StartHeartBeat();
  void StopHeartBeat();
  void StartFileMonitor(const std::string& root);
  // The watcher sets up the tree's watches on its own thread after login: a
  // pass's first scan waits for them, so no change after the scan goes unseen.
  void WaitForFolderWatch();
  void StopFileMonitor();
  // After a pass and at logout (WatchBudget.cpp): publishes how many folders
  // are watched and how many the watch limit left to the watcher's periodic
  // look, and tells the user once per login that the limit is too small.
  void NoteFolderWatch();
  template <typename Client>
  void GiveProxy(Client& client);
  // Every transmitter passes the same two gates, so the limits hold for all
  // transfers together however many are in flight.
  void GiveRateLimits(CSoapFrame& transmitter);
  static void GetSystemMessage(CWork* work);
  void SystemMessageLoop();
  void ShowSystemMessages(const CInfoAttrMap& messages);

  // ---- listing phase (WorkListing.cpp) ----
  int GetAll();
  int GetServerList();
  void GetServerAdd(const CInfoTable& listing);
  void GetServerDelete(const CInfoTable& listing);
  int GetFile(const CFileInfo& file);
  // Refuses (logged, sync-OK cleared) a listed entry whose path could lead
  // outside the user folder.
  bool AcceptServerEntry(const CFileInfo& file);
  void NoteDroppedEntries(const char* function);

  // ---- download phase: decisions (WorkReconcile.cpp) ----
  int Download();
  // Opens the journal, loads its map and share map (failures logged under
  // `function`) and begins the phase's batch.
  int OpenJournalForPhase(CJournalSession& session, const char* function);
  // OpenJournalForPhase without beginning the batch.
  int LoadJournalForPhase(CJournalSession& session, const char* function);
  int CheckDownload(CJournalSession& session);
  // One walk over the pending rows: the new shared folders only, or every
  // row but those already made.
  int CheckDownloadRows(CJournalSession& session, bool newShares, std::set<std::string>& sharesMade);
  std::vector<CFileInfo> FilesToFetchAhead();
  int CheckDownloadFetchingAhead(CJournalSession& session, const std::vector<CFileInfo>& expected);
  // Scans the user folder once per download phase, for the shared folders
  // found on disk (a share renamed on the server moves its folder along).
  // Each row's decision looks its one local entry up instead.
  int ScanForDownload(const char* function);
  int CheckDelete();
  // Removes the local entry of a row pending removal, or sets it aside when it
  // is neither of the row's versions (a local change the service never saw).
  int ServerDeleteFile(const std::string& path, const CFileItem& row);
  int CheckNew(const CFileInfo& updated);
  // `session` commits the row's first step on its own where a kill before
  // the rest would make the next pass misread the folder.
  int CheckUpdated(CJournalSession& session, const CFileInfo& active, const CFileInfo& updated);
  // Whether the service's new version `updated` of the row `key` is the one
  // this computer sent last without hearing the outcome; the record goes.
  bool SentUnanswered(const std::string& key, const CFileInfo& updated);
  // The row takes the service's version as the one on disk without touching
  // the local entry: the upload phase sends what changed since.
  int TakeOwnVersion(const std::string& key, const std::string& rel, const CFileInfo& updated);
  int SetAside(const std::string& rel, const char* failureFormat);
  int BringIn(const CFileInfo& updated);
  void MarkShared(const std::string& rel, const CFileInfo& shared);
  int SetTimeFrom(const CFileInfo& version, const std::string& rel);
  void MarkSynchronised(const std::string& rel);
  // Server path -> path relative to the user folder, refused (logged) when
  // it cannot be trimmed or would leave the user folder. Every local write
  // of the engine goes through it.
  int LocalPath(const std::string& serverPath, std::string& rel) const;

  // ---- download phase: transfers (WorkDownload.cpp) ----
  int GetbyLocal(const CFileInfo& updated);
  int DownloadNewFile(const CFileInfo& updated);
  int DownloadUpdatedFile(const CFileInfo& active, const CFileInfo& updated);
  int DownloadFileChunks(CFileInfo& file, const std::string& rel);
  int ReplaceFileChunks(const CFileInfo& active, CFileInfo& file, const std::string& relOld, const std::string& relNew);
  int RecordAdjustedTime(CFileInfo& file, const CFileInfo& updated);
  int RecordAndMakeFile(CFileInfo& file, const std::string& rel, bool chunksComplete, const char* function,
                        CReplacingFile* assembly = nullptr);

  // ---- upload phase: additions and changes (WorkUpload.cpp) ----
  int Upload();
  int ReloadJournalMaps();
  // False when a logout ended the walk.
  bool CheckLocalAdd(CJournalSession& session);
  // True when the entry was sent (or handed to a lane).
  bool UploadEntry(const CFileInfo& scanned, CUploadWalk& walk);
  void UploadShareFolder(CUploadFile& upload, CUploadWalk& walk);
  void UploadFolder(CUploadFile& upload, CUploadWalk& walk);
  void UploadFile(const std::shared_ptr<CUploadFile>& upload, CUploadWalk& walk);
  void RepairModifyTime(CUploadFile& upload);
  void LoadFailed(const CUploadFile& upload);
  void JournalFailed(CUploadFile& upload);
  // On a lane (these only post what must be recorded):
  std::function<void()> SendFile(const std::shared_ptr<CUploadFile>& upload, CTransferLane& lane, CUploadWalk& walk);
  std::function<void()> RunUploadDialogue(const std::shared_ptr<CUploadFile>& upload, std::string ack,
                                          CChunkInfo chunk, CTransferLane& lane, CUploadWalk& walk);
  bool SendChunk(const std::shared_ptr<CUploadFile>& upload, CChunkInfo& asked, CTransferLane& lane,
                 CTransferLanes& lanes);
  std::unique_ptr<CChunkBuffer> ChunkBytes(CUploadFile& upload, const CChunkInfo& chunk, std::size_t index);
  bool SendChunkBytes(CUploadFile& upload, CChunkInfo& chunk, const CChunkBuffer& bytes, CTransferLane& lane,
                      CTransferLanes& lanes);
  // Back on the worker:
  // The service may hold the version although its answer was lost: a later
  // listing that shows it is no change of another computer's.
  void RememberUnanswered(const CUploadFile& upload);
  void FinishUpload(CUploadFile& upload, CUploadWalk& walk);
  void MoveConflictAside(CUploadFile& upload);
  // An upload the service refused: one refused for the entry's name leaves
  // that entry out of the pass (true); any other refusal fails the run.
  bool UploadRefused(const CUploadFile& upload);
  // Leaves an entry out of this pass: logged, status 4, and named to the user
  // once per login. A run whose only gaps are such entries ends "synced
  // except N entries"; the next runs try them again.
  void LeaveOut(const std::string& rel, const char* logReason, const char* shownReason);
  // leftOut_ becomes what RefusedWhy answers from.
  void PublishRefused();

  // ---- what a pass leaves alone (WorkScope.cpp) ----
  // Reads the ignore rules file and the scope settings into passScope_ (and
  // the file cache's scan). False (logged) when the rules file cannot be
  // read: without its rules, entries meant to stay here could travel.
  bool RefreshScope();
  // True when the rules file no longer holds what this pass read (an editor
  // was still writing it when the pass began): the pass must not upload by
  // rules the user has already replaced.
  bool RulesChangedInPass();
  // Drops the kept copies of folders no longer left out from the settings.
  void ForgetKeptCopiesTakenBackIn();
  void StoreKeptCopies();
  // The root-relative path of a journal row (letter case kept); "" when
  // its server path cannot be trimmed.
  std::string RowPath(const CFileItem& row) const;
  // Whether the row's entry lies outside the pass's scope: it is neither
  // downloaded nor removed here.
  bool RowOutOfScope(const CFileItem& row) const;
  // A synchronised row below a left-out folder, gathered by folder.
  struct LeftOutRow {
    std::string rel;
    std::string key;   // the journal's
    CFileInfo active;  // as synchronised
  };
  using LeftOutCopies = std::map<std::string, std::vector<LeftOutRow>>;
  // True when `rel` lies in a left-out folder; the row is then kept in
  // `copies` unless the user chose to keep that folder's copy.
  bool NoteLeftOutCopy(const std::string& rel, const CFileItem& row, LeftOutCopies& copies) const;
  // Whether a change the watcher reports (root-relative path) lies outside
  // the scope, the rules file excepted (any thread).
  bool OutOfScopeChange(const std::string& path) const;
  // A rename into or out of what the scope leaves alone is no rename on the
  // service; true when it is one (handled: rows of an entry moved out are
  // forgotten, nothing is sent).
  bool RenameOutOfScope(const std::string& from, const std::string& to, bool folder);
  // Asks, for each folder gathered, whether its local copy goes or stays.
  void SettleLeftOutCopies(LeftOutCopies& copies);
  void RemoveLeftOutCopy(const std::string& folder, std::vector<LeftOutRow>& rows);
  void FolderFinished(const std::string& rel, CUploadWalk& walk);
  void FileFinished(const std::string& rel, CUploadWalk& walk);

  // ---- upload phase: removals, and renames (WorkRemove.cpp) ----
  void CheckLocalDelete();
  // Asks before one pass removes more than kMassRemoval entries, or every
  // entry the journal holds, on the service. False: nothing may be removed.
  // `digest` names the set, to know a set the user declined.
  bool RemovalsAllowed(const std::vector<CLocalRemoval>& removals, std::size_t inSync, const std::string& digest);
  void ReportRemoval(const CLocalRemoval& removal, std::string& parentFolder);
  int Rename(const std::string& oldPath, const std::string& newPath);

  // ---- conflicts settled by the user (WorkResolve.cpp) ----
  // False, with why in `shown`, when refused; else what was done.
  bool Resolve(const std::string& copyPath, ConflictChoice choice, std::string& shown);
  // The root-relative copy and original of `copyPath`; false with why.
  bool ConflictPair(const std::string& copyPath, std::string& copy, std::string& original, std::string& shown);
  // Whether the journal holds `rel` as synchronised (and, with `local`,
  // the local file still as recorded).
  enum class Recorded { kSynchronised, kChangedSince, kUnknown };
  Recorded JournalState(const std::string& rel, CFileInfo* local);
  // The local step of mine or theirs; false with why.
  bool ApplyChoice(const std::string& copy, const std::string& original, ConflictChoice choice, std::string& shown);

  // ---- sleep and the network (WorkSystemEvents.cpp) ----
  class CSystemHandler;  // on the listener's thread: notes what happened, wakes the worker
  struct CSystemHandlerEnd {  // deletes it where its type is complete
    void operator()(CSystemHandler* handler) const;
  };
  // Why a run must stop, besides kCancelStop and kCancelPause: the system
  // goes to sleep, or the link became metered (the next pass holds large files).
  static constexpr int kCancelSleep = 4;
  static constexpr int kCancelMetered = 8;
  // Between two requests (no run under way): lets the system sleep when it
  // waits for that, shows a change of the link and asks for the run it calls for.
  void SettleSystemEvents();
  // Shows "离线" when the link goes (logged in); its return is shown by the
  // run it asks for.
  void ShowLinkState();
  // Whether a file of `size` bytes waits for the link to stop being metered.
  bool MeteredHolds(int64_t size) const;
  // MeteredHolds, noted for the run's end and logged.
  bool HoldOnMetered(const std::string& path, int64_t size);
  // Shows the end of a run that the link explains (no link, or files held
  // on a metered link) in place of the usual texts; false when it does not.
  bool ShowLinkEnd(bool finished);
  // The wait before a login tries again; it ends early when the link comes
  // back. False when the wait ended for a stop.
  bool WaitToRetry(int ms);
  // Shows `text` (UTF-8), or "离线" while there is no link: a service that
  // does not answer then is no news.
  void StatusUnlessOffline(const char* text);
  platform::ISystemEvents* systemEvents_ = nullptr;
  std::atomic<int> asleep_{0};        // between the system's "before sleep" and its wake-up
  std::atomic<int> sleepAsked_{0};    // the system waits for the run to stop
  std::atomic<int> runAsked_{0};      // a wake-up or the link asks for a run
  std::atomic<int> linkChanged_{0};   // the link changed since the worker last looked
  std::atomic<int> linkCameBack_{0};  // a login's retry need not wait
  std::atomic<int> offline_{0};
  std::atomic<int> metered_{0};
  bool offlineShown_ = false;   // worker only
  bool heldOnMetered_ = false;  // worker only: this run left files for an unmetered link

  // ---- notices ----
  void Status(const std::string& text);
  void Tray(int state, const std::string& tip);
  void Balloon(const std::string& text, const std::string& title);
  void Message(const std::string& text);

  INoticeSink& notices_;
  IUserPrompt& prompt_;
  CMessageQueue queue_;
  std::mutex renameMutex_;  // renameTexts_ and resolveRequests_
  std::deque<std::string> renameTexts_;  // one per queued WM_WORK_RENAME, in order
  std::deque<std::pair<ConflictChoice, std::string>> resolveRequests_;  // one per WM_WORK_RESOLVE, in order

  CConfig config_;
  std::unique_ptr<CWorkTransmitter> transmitter_;
  std::unique_ptr<CFileCache> fileCache_;
  std::unique_ptr<CFileJournal> fileJournal_;
  std::unique_ptr<CChunkJournal> chunkJournal_;
  std::unique_ptr<CWorkBack> back_;
  CHeartBeat* heartBeat_ = nullptr;  // owned by its own thread once started
  std::future<void> heartBeatEnded_;
  std::unique_ptr<CAuth> auth_;
  std::unique_ptr<CFileSystemWatcher> watcher_;
  std::unique_ptr<CLogger> ownLogger_;  // the log the login opened when there was none
  CChangeFilter changeFilter_;           // watcher thread only

  std::atomic<int> syncOk_{0};
  std::atomic<int> syncEnabled_{0};
  std::atomic<int> resync_{0};
  CSyncProgress progress_;
  std::vector<std::string> changedInPass_;  // under stateMutex_: changes reported during a run
  std::atomic<int> firstSync_{0};
  std::atomic<int> loggedIn_{0};
  // Why a run must stop, as bits: a logout or the end (kCancelStop), a pause
  // (kCancelPause); a resume clears its own bit only.
  static constexpr int kCancelStop = 1;
  static constexpr int kCancelPause = 2;
  std::atomic<int> cancel_{0};
  std::atomic<int> paused_{0};
  std::atomic<int> loginCancel_{0};
  std::atomic<int> stopping_{0};
  std::atomic<int> loginGeneration_{0};  // counts successful logins, for the system-message client
  std::atomic<int> lastMessageId_{0};
  std::atomic<int> userAskedRun_{0};  // the run in progress was asked for by the user (sync now)
  std::atomic<int> syncQueued_{0};    // the watcher's WM_WORK_SYNC waits in the queue
  std::string lastRemovals_;          // worker only: the removals the last pass saw
  std::string declinedRemovals_;      // worker only: the removals the user refused, until the next login
  std::map<std::string, std::string> leftOut_;  // worker only: this pass's entries left out, and why
  std::set<std::string> namedLeftOut_;          // worker only: entries named to the user since the login
  bool watchLimitTold_ = false;                 // worker only: the watch limit was told since the login
  std::string transferReason_;                  // worker only: the run's last reason code from the transmitter
  // Worker only, by journal key: the size and chunk list of each file version
  // sent whose dialogue ended without an outcome, until the login ends.
  std::map<std::string, std::pair<int64_t, std::string>> sentUnanswered_;
  bool downloadScanned_ = false;             // worker only: the download phase has scanned the folder
  CDownloadAhead* downloadAhead_ = nullptr;  // worker only: the download phase's read-ahead
  std::shared_ptr<const CSyncScope> passScope_;  // worker only: the scope of the pass under way
  std::string scopeSource_;                      // worker only: what passScope_ was built from, the rules file last
  std::vector<std::string> keptCopies_;          // worker only: left-out folders whose copy stays (the settings')
  std::shared_ptr<CRateGate> uploadGate_;    // worker only: none when unlimited
  std::shared_ptr<CRateGate> downloadGate_;

  mutable std::mutex stateMutex_;  // the strings and lists below
  std::string user_;
  std::string password_;
  std::vector<std::string> finished_;
  CTextMarkTable marks_;
  std::shared_ptr<const CSyncScope> scope_;  // replaced whole by the worker, never changed
  std::map<std::string, std::string> refused_;  // leftOut_ as the last run ended

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::mutex lanesMutex_;
  CTransferLanes* lanesInUse_ = nullptr;  // the running phase's lanes, for AbortLanes
  std::mutex messengerMutex_;
  CWorkBack* messengerBack_ = nullptr;  // the system-message thread's client, for Abort
  std::thread worker_;
  std::thread messenger_;
  // Last: destroyed first, so that the listener stops calling in while
  // everything it touches still exists.
  std::unique_ptr<CSystemHandler, CSystemHandlerEnd> systemHandler_;
};
