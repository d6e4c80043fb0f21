/*
 * Turns tray events into the icon id, tooltip and condition that the widget mirrors, plus a blink
 * flag and a two-frame toggle that Tick advances. Each event method overwrites these fields
 * outright, so the latest event wins. Only SetState and StopBlinking change blinking_.
 */
#include "shell/TrayIconState.h"

void CTrayIconState::Added() {
  icon_ = tray::kNormalIcon;
  tip_ = tray::kDefaultTip;
  condition_ = Condition::kIdle;
}

void CTrayIconState::LoggedOut() {
  icon_ = tray::kLoggedOutIcon;
  tip_ = tray::kDefaultTip;
  condition_ = Condition::kLoggedOut;
}

void CTrayIconState::LoggedIn(const std::string& user) {
  icon_ = tray::kNormalIcon;
  tip_ = user;
  condition_ = Condition::kIdle;
}

void CTrayIconState::SetState(int state, const std::string& tip) {
  blinking_ = false;
  // State 1 keeps the current icon for Tick to replace. toggle_ is not reset, so the blink goes on
  // from whichever frame comes next.
  if (state == 1) {
    blinking_ = true;
    condition_ = Condition::kSyncing;
  } else if (state == 2) {
    icon_ = tray::kSyncedIcon;
    condition_ = Condition::kIdle;
  } else {
    icon_ = tray::kNormalIcon;
    // Any other value, such as 3 or -1, shows the normal icon as idle. Only 0 is reported as
    // unfinished.
    condition_ = state == 0 ? Condition::kUnfinished : Condition::kIdle;
  }
  if (!tip.empty()) tip_ = tip;
}

void CTrayIconState::Tick() {
  if (!blinking_) return;
  icon_ = toggle_ == 0 ? tray::kBlinkIconB : tray::kBlinkIconA;
  toggle_ ^= 1;
}

void CTrayIconState::StopBlinking() {
  blinking_ = false;
  // Only a syncing condition falls back to idle, and the icon is left as it is.
  if (condition_ == Condition::kSyncing) condition_ = Condition::kIdle;
}
