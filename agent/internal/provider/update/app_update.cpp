#include "agent/internal/provider/update/app_update.h"

namespace tovrel::provider {

using base::json::OJson;
using base::json::putOmitEmpty;

OJson AppUpdate::toJson() const {
  OJson o = OJson::object();
  o["current_version"] = CurrentVersion;
  putOmitEmpty(o, "latest_version", LatestVersion);
  o["available"] = Available;
  o["supported"] = Supported;
  putOmitEmpty(o, "size_bytes", SizeBytes);
  putOmitEmpty(o, "message", Message);
  putOmitEmpty(o, "directory", Directory);
  return o;
}

}  // namespace tovrel::provider
