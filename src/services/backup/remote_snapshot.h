#pragma once
// One snapshot on the backup service, as the remote push, the remote listing
// and the remote restores see it. Remote backups are not built yet; the local
// backups meet them only through this record and the push seam of the
// managed run (commands/backup.h).
#include <cstdint>
#include <string>

#include "util/record.h"

namespace tolvarin::backup {

struct RemoteSnapshot {
  std::string snapshot_id;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string created_at;  // the service's date-time text, passed on unchanged

  static constexpr auto describe() {
    return json::record<RemoteSnapshot>("RemoteSnapshot", json::member("snapshot_id", &RemoteSnapshot::snapshot_id),
                                        json::member("size_bytes", &RemoteSnapshot::size_bytes),
                                        json::member("sha256", &RemoteSnapshot::sha256),
                                        json::member("created_at", &RemoteSnapshot::created_at));
  }
};

}  // namespace tolvarin::backup
