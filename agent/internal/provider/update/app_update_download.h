// One file of the update repository fetched into a new private file: the node token as bearer,
// no redirect followed, the announced and the received length bounded, and every failure turned
// into the sentence the person sees. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"

namespace tovrel::provider {

inline constexpr auto kAppUpdateRequestLimit = std::chrono::seconds(45);

inline constexpr std::string_view kUpdateUnreachableText =
    "Could not reach Tovrel. Check your connection and try again.";
inline constexpr std::string_view kUpdateRelinkText =
    "Link this computer to your Tovrel account again to receive updates.";
inline constexpr std::string_view kUpdateUnpublishedText =
    "No app update has been published for this computer yet. Try checking later.";
inline constexpr std::string_view kUpdateTooLargeText =
    "The update is larger than expected. Nothing was installed.";
inline constexpr std::string_view kUpdateSaveText =
    "Could not save the update. Check free disk space and try again.";

// GETs baseURL + repositoryPath with "Authorization: Bearer <token>" within requestLimit (body
// included) and stores a 200 answer's body in a new file at path (mode 0600; it must not exist),
// at most limit bytes. An answer announcing more than limit is refused before the file is made.
// Errors: the texts above, "Tovrel could not provide the update (HTTP <status>). Try again." for
// any other status (a redirect included), or the file system's text when the file cannot be made.
// A partly written file is left for the caller to remove.
base::Status downloadAppUpdate(const base::Context& ctx, base::HttpClient& client, std::string_view baseURL,
                               std::string_view token, std::string_view repositoryPath,
                               const std::string& path, int64_t limit,
                               std::chrono::milliseconds requestLimit = kAppUpdateRequestLimit);

}  // namespace tovrel::provider
