/*
 * Turns an update result into its JSON object through one field table, so the key names, their
 * order and which empty values are dropped are decided there and not in toJson.
 */
#include "agent/internal/provider/update/app_update.h"

#include "agent/internal/base/json_record.h"

namespace tovrel::provider {

namespace json = base::json;

namespace {

// The two flags carry no kOmitted, so false is still written; a zero size leaves its key out.
constexpr auto kAppUpdate = json::record<AppUpdate>(
    "AppUpdate", json::Unknown::kRefuse, json::field("current_version", &AppUpdate::CurrentVersion),
    json::field("latest_version", &AppUpdate::LatestVersion, json::Empty::kOmitted),
    json::field("available", &AppUpdate::Available), json::field("supported", &AppUpdate::Supported),
    json::field("size_bytes", &AppUpdate::SizeBytes, json::Empty::kOmitted),
    json::field("message", &AppUpdate::Message, json::Empty::kOmitted),
    json::field("directory", &AppUpdate::Directory, json::Empty::kOmitted));

}  // namespace

json::OJson AppUpdate::toJson() const { return json::encode(*this, kAppUpdate); }

}  // namespace tovrel::provider
