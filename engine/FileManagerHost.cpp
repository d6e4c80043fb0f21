// The file-manager link of a running client: answers from the engine, acts
// on it.
#include "engine/FileManagerLink.h"
#include "engine/Work.h"
#include "foundation/Config.h"
#include "foundation/Logger.h"
#include "platform/DesktopOpen.h"
#include "platform/Messages.h"
#include "store/SyncScope.h"

namespace {

constexpr const char* kFunction = "ServeFileManagers";

// The next pass leaves the folder out; the engine settles its local copy.
void LeaveOut(CWork& work, const std::string& rel) {
  CConfig& config = work.GetConfig();
  // The left-out list is parsed from the config text, given `rel`, and written back as text.
  const auto folders = WithLeftOut(ParseLeftOutFolders(config.Get(CConfig::kLeftOutFolders)), rel, true);
  config.Set(CConfig::kLeftOutFolders, LeftOutFoldersText(folders));
  // A failed store is only logged; the caller still asks for a run.
  if (!config.StoreScope()) LogText(CLogger::kError, kFunction, "Fail to store the left-out folders");
}

}  // namespace

std::unique_ptr<CFileManagerLink> ServeFileManagers(CWork& work, FileManagerHost host) {
  CFileManagerLink::Sources sources;
  // The sources and actions capture `work` by reference, so the link must be gone before `work`
  // is.
  sources.userFolder = [&work] { return work.GetConfig().UserFolder(); };
  sources.scope = [&work] { return work.Scope(); };
  sources.refusedWhy = [&work](const std::string& rel) { return work.RefusedWhy(rel); };
  CFileManagerLink::Actions actions;
  // Copied out of `host` so the lambdas capture the number by value instead of the by-value
  // parameter, which dies on return.
  const uintptr_t window = host.window;
  actions.openWeb = std::move(host.openWeb);
  actions.showConflicts = [](const std::string& folder) { platform::OpenWithDesktop(folder); };
  // The list is changed before the run is requested.
  actions.leaveOut = [&work, window](const std::string& rel) {
    LeaveOut(work, rel);
    work.Request(WM_WORK_SYNC, window);
  };
  actions.syncNow = [&work, window] { work.Request(WM_WORK_SYNC, window); };
  actions.resolveConflict = std::move(host.resolveConflict);

  auto link = std::make_unique<CFileManagerLink>(host.program, std::move(sources), std::move(actions));
  const std::string path = platform::FileManagerSocketPath();
  // Only a serving link is returned and given the status observer. A socket served elsewhere logs
  // at info level; a failure falls through to the warning.
  switch (link->Serve(path)) {
    case platform::CLineServer::Start::kServing:
      work.SetStatusObserver(link->Observer());
      LogF(CLogger::kInfo, kFunction, "File managers are answered on %s", path.c_str());
      return link;
    case platform::CLineServer::Start::kServedElsewhere:
      LogF(CLogger::kInfo, kFunction, "Another client answers file managers on %s", path.c_str());
      return nullptr;
    case platform::CLineServer::Start::kFailed:
      break;
  }
  LogF(CLogger::kWarn, kFunction, "Fail to answer file managers on %s", path.c_str());
  return nullptr;
}
