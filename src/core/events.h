// The events the back end sends to every web view, by the names the front end listens for.
#pragma once

#include <string_view>

namespace zembra::events {

inline constexpr std::string_view kStatus = "status";                    // RecorderStatus
inline constexpr std::string_view kClipSaved = "clip-saved";             // Clip
inline constexpr std::string_view kClipsMoved = "clips-moved";           // null
inline constexpr std::string_view kSettingsChanged = "settings-changed";  // Settings
inline constexpr std::string_view kUpdateAvailable = "update-available";  // UpdateSummary
inline constexpr std::string_view kUpdateProgress = "update-progress";    // "downloading" | "installing"
inline constexpr std::string_view kAccountChanged = "account-changed";    // Me | null
inline constexpr std::string_view kReportsChanged = "reports-changed";    // number of open reports
inline constexpr std::string_view kShareProgress = "share-progress";      // {path, sent, total}
inline constexpr std::string_view kTrimProgress = "trim-progress";        // {path, done, total} in seconds

}  // namespace zembra::events
